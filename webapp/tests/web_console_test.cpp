// The web console's pieces that need no program: the logon state file, the next-page rule, the image
// and base scans of the preview and the rewriting, the settings script of the option pages, and the
// outcome of a task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/admin_password.h"
#include "common/tests/temp_settings_fixture.h"
#include "output/convert_options.h"
#include "webapp/cgi_diagnostics.h"
#include "webapp/cgi_engine.h"
#include "webapp/logon_state.h"
#include "webapp/page_rewriting.h"
#include "webapp/task_outcome.h"

namespace {

using LogonStateTest = TempSettingsTest;

TEST_F(LogonStateTest, TokensLiveEightIdleHoursAndAreStoredOnlyAsHashes) {
  LogonState state(LogonState::DefaultPath());
  const int64_t now = 1'800'000'000;
  const std::string token = state.IssueToken(now);
  ASSERT_TRUE(LogonState::IsTokenForm(token)) << token;
  EXPECT_TRUE(state.CheckToken(token, now + 3600));
  // Used an hour in: idle time counts from the last use.
  EXPECT_TRUE(state.CheckToken(token, now + 3600 + LogonState::kIdleSeconds - 1));
  EXPECT_FALSE(state.CheckToken(token, now + 3600 + 2 * LogonState::kIdleSeconds));
  const std::string other = state.IssueToken(now);
  EXPECT_FALSE(state.CheckToken(other.substr(0, 31) + (other[31] == '0' ? "1" : "0"), now));
  EXPECT_FALSE(state.CheckToken(other + "0", now));
  EXPECT_FALSE(state.CheckToken(std::string(32, 'G'), now));

  // The file is the owner's alone and never holds a usable token.
  struct stat info {};
  ASSERT_EQ(::stat(LogonState::DefaultPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text(static_cast<size_t>(info.st_size), '\0');
  FILE* file = std::fopen(LogonState::DefaultPath().c_str(), "rb");
  ASSERT_NE(file, nullptr);
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  EXPECT_EQ(text.find(other), std::string::npos);

  // A logoff ends the token; a second state object (another process) sees the same file.
  LogonState again(LogonState::DefaultPath());
  EXPECT_TRUE(again.CheckToken(other, now + 10));
  again.EndToken(other);
  EXPECT_FALSE(state.CheckToken(other, now + 20));
}

TEST_F(LogonStateTest, TheTokenSetIsBounded) {
  LogonState state(LogonState::DefaultPath());
  const int64_t now = 1'800'000'000;
  const std::string oldest = state.IssueToken(now);
  std::string newest;
  for (size_t i = 0; i < LogonState::kMaxTokens; ++i) newest = state.IssueToken(now + 1 + static_cast<int64_t>(i));
  EXPECT_FALSE(state.CheckToken(oldest, now + 100));
  EXPECT_TRUE(state.CheckToken(newest, now + 100));
}

TEST_F(LogonStateTest, FailuresLockAClientOutForADoublingTime) {
  LogonState state(LogonState::DefaultPath());
  const int64_t now = 1'800'000'000'000;  // ms
  // Each try counts before its password is checked; the third starts the back-off.
  EXPECT_EQ(state.BeginTry("10.1.2.3", now), 0);
  EXPECT_EQ(state.BeginTry("10.1.2.3", now), 0);
  EXPECT_EQ(state.SecondsUntilAllowed("10.1.2.3", now), 0);
  EXPECT_EQ(state.BeginTry("10.1.2.3", now), 0);
  EXPECT_EQ(state.SecondsUntilAllowed("10.1.2.3", now), 1);
  EXPECT_EQ(state.BeginTry("10.1.2.3", now + 999), 1);  // refused, and not counted
  EXPECT_EQ(state.SecondsUntilAllowed("10.1.2.4", now), 0);  // other clients are not held up
  EXPECT_EQ(state.BeginTry("10.1.2.3", now + 1000), 0);
  EXPECT_EQ(state.SecondsUntilAllowed("10.1.2.3", now + 1000), 2);
  EXPECT_EQ(state.BeginTry("10.1.2.3", now + 2999), 1);
  EXPECT_EQ(state.BeginTry("10.1.2.3", now + 3000), 0);
  EXPECT_EQ(state.SecondsUntilAllowed("10.1.2.3", now + 3000), 4);
  for (int i = 0; i < 30; ++i) state.BeginTry("10.1.2.3", now + 3'600'000'000LL * (i + 1));
  EXPECT_EQ(state.SecondsUntilAllowed("10.1.2.3", now + 3'600'000'000LL * 30), LogonState::kMaxLockSeconds);
  state.ClearFailures("10.1.2.3");
  EXPECT_EQ(state.SecondsUntilAllowed("10.1.2.3", now + 3'600'000'000LL * 30), 0);
}

TEST_F(LogonStateTest, ParallelTriesCheckNoMoreThanTheRuleAllows) {
  // Many requests of one client at the same moment, as separate state objects (threads or
  // processes): three may check their password, the rest are refused.
  const int64_t now = 1'800'000'000'000;
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      if (LogonState(LogonState::DefaultPath()).BeginTry("10.9.9.9", now) == 0) ++allowed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(allowed, LogonState::kFreeFailures);
}

TEST_F(LogonStateTest, NewAddressesOfOneIpv6NetworkShareOneBackOff) {
  LogonState state(LogonState::DefaultPath());
  const int64_t now = 1'800'000'000'000;
  // 300 addresses of one /64, each trying once at the same moment: one client, three tries.
  int allowed = 0;
  for (int i = 0; i < 300; ++i) {
    char address[64];
    std::snprintf(address, sizeof address, "2001:db8:7:9:%x:%x::%x", (i * 7919) & 0xFFFF, i, i + 1);
    if (state.BeginTry(address, now) == 0) ++allowed;
  }
  EXPECT_EQ(allowed, LogonState::kFreeFailures);
  // An IPv4 client that a dual-stack listener sees as a mapped address is that IPv4 client.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(state.BeginTry("192.0.2.9", now), 0);
  EXPECT_GT(state.BeginTry("::ffff:192.0.2.9", now), 0);
  // The next /64, and the next IPv4 address, are other clients.
  EXPECT_EQ(state.BeginTry("2001:db8:7:a::1", now), 0);
  EXPECT_EQ(state.BeginTry("192.0.2.10", now), 0);
}

TEST_F(LogonStateTest, ALockedClientKeepsItsRecordWhileOthersFail) {
  LogonState state(LogonState::DefaultPath());
  const int64_t now = 1'800'000'000'000;
  for (int i = 0; i < 10; ++i) state.BeginTry("10.0.0.1", now + 1'000'000LL * i);  // ten failures: 128 s
  const int64_t locked = now + 9'000'000;
  const int64_t wait = state.SecondsUntilAllowed("10.0.0.1", locked);
  ASSERT_EQ(wait, 128);
  // Many more clients than there is room for each fail once: the oldest unlocked records make room.
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(state.BeginTry("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), locked + i), 0) << i;
  }
  EXPECT_EQ(state.SecondsUntilAllowed("10.0.0.1", locked + 300), wait);
  EXPECT_GT(state.BeginTry("10.0.0.1", locked + 300), 0);

  // When every record is locked, a new client waits until the first lock ends; an old one still may.
  for (int i = 0; i < static_cast<int>(LogonState::kMaxClients); ++i) {
    for (int t = 0; t < LogonState::kFreeFailures; ++t) state.BeginTry("10.2.0." + std::to_string(i), locked + 400);
  }
  EXPECT_EQ(state.SecondsUntilAllowed("10.0.0.1", locked + 400), wait);
  const int64_t refused = state.BeginTry("10.3.0.1", locked + 400);
  EXPECT_GT(refused, 0);
  EXPECT_LE(refused, 1);  // the first lock of the newcomers ends after 1 s
  EXPECT_EQ(state.BeginTry("10.3.0.1", locked + 1400), 0);
}

TEST_F(LogonStateTest, AChangedPasswordEndsTheTokensIssuedBeforeIt) {
  char error[512];
  ASSERT_TRUE(StoreAdminPassword("first-secret", error, sizeof error)) << error;
  LogonState state(LogonState::DefaultPath());
  const int64_t now = 1'800'000'000;
  const std::string before = state.IssueToken(now);
  ASSERT_TRUE(state.CheckToken(before, now + 1));
  // Any program that stores the password (the same one too: a new salt) ends the earlier logons.
  ASSERT_TRUE(StoreAdminPassword("first-secret", error, sizeof error)) << error;
  EXPECT_FALSE(state.CheckToken(before, now + 2));
  const std::string after = state.IssueToken(now + 3);
  EXPECT_TRUE(state.CheckToken(after, now + 4));
  ASSERT_TRUE(RemoveAdminPassword(error, sizeof error)) << error;
  EXPECT_FALSE(state.CheckToken(after, now + 5));
}

TEST_F(LogonStateTest, ConcurrentLogonsAreAllKept) {
  const int64_t now = 1'800'000'000;
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] { tokens[i] = LogonState(LogonState::DefaultPath()).IssueToken(now); });
  }
  for (std::thread& thread : threads) thread.join();
  LogonState state(LogonState::DefaultPath());
  for (const std::string& token : tokens) EXPECT_TRUE(state.CheckToken(token, now + 1)) << token;
}

TEST(LogonStateCsrfTest, TheFormTokenBelongsToOneLogon) {
  const std::string a = LogonState::CsrfTokenFor(std::string(32, 'a'));
  EXPECT_TRUE(LogonState::IsTokenForm(a));
  EXPECT_EQ(a, LogonState::CsrfTokenFor(std::string(32, 'a')));
  EXPECT_NE(a, LogonState::CsrfTokenFor(std::string(32, 'b')));
  EXPECT_NE(a, std::string(32, 'a'));
}

TEST(MaskConnectInfoTest, UserInfoAndSecretParametersAreHidden) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"http://alice:S3cretPW@host/secret.htm?token=abc", "http://[HIDDEN]@host/secret.htm?token=[HIDDEN]"},
      {"https://bob@host:8443/r.htm", "https://[HIDDEN]@host:8443/r.htm"},
      {"http://host/r.htm?a=1&Password=x&PASSWD=y&p_pwd=z&api_token=t&client_secret=s&oauth=o&JSESSIONID=j&b=2",
       "http://host/r.htm?a=1&Password=[HIDDEN]&PASSWD=[HIDDEN]&p_pwd=[HIDDEN]&api_token=[HIDDEN]&client_secret=[HIDDEN]"
       "&oauth=[HIDDEN]&JSESSIONID=[HIDDEN]&b=2"},
      {"http://host/r.htm?key=k&apikey=a&keyboard=x&monkey=y", "http://host/r.htm?key=[HIDDEN]&apikey=[HIDDEN]&keyboard=x&monkey=y"},
      {"http://host/run?server=rep&userid=scott/tiger@db&desformat=html",
       "http://host/run?server=[HIDDEN]&userid=[HIDDEN]&desformat=html"},
      {"http://host/a@b/r.htm?x=1", "http://host/a@b/r.htm?x=1"},  // an '@' in the path is no user-info
      {"token=abc&x=1", "token=abc&x=1"},                            // a name must follow '?', '&', ' ' or '+'
      {"run server=rep userid=scott/tiger", "run server=[HIDDEN] userid=[HIDDEN]"},
      {"http://host/r.htm", "http://host/r.htm"},
  };
  for (const auto& c : cases) {
    bool masked = false;
    EXPECT_EQ(MaskConnectInfo(c.text, &masked), c.masked) << c.text;
    EXPECT_EQ(masked, std::string(c.text) != c.masked) << c.text;
  }
}

TEST(NextPageTest, OnlyRelativeAddressesOfThisServer) {
  struct Case {
    const char* next;
    bool safe;
  } cases[] = {
      {"/", true},
      {"/tabulon.exe?job=getwebpage&pagename=setup", true},
      {"tabulon.exe?job=getwebpage&pagename=setup", true},
      {"tabulon004711?filepath=http%3A%2F%2Fh%2Fr.htm", true},
      {"//elsewhere.example/", false},
      {"/\\elsewhere.example/", false},
      {"/%2felsewhere.example/", false},
      {"/%5Celsewhere.example/", false},
      {"/\t/elsewhere.example/", false},
      {"/x\r\nSet-Cookie: a=b", false},
      {"http://elsewhere.example/", false},
      {"javascript:alert(1)", false},
      {"tabulon:alert(1)", false},
      {"tabulon.exe\\..\\x", false},
      {"", false},
      {"elsewhere", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeNextPage(c.next), c.safe) << c.next;
}

TEST(RewriteImageLinksTest, OnlyGifSourcesOfImageTags) {
  struct Case {
    const char* text;
    const char* found;  // the text at the position found, or null
  } cases[] = {
      {"<IMG SRC=logo.GIF>", "logo.GIF>"},
      {"<img src=\"a.gif\">", "a.gif\">"},
      {"<img alt=x\nsrc=b.gif width=3>", "b.gif width=3>"},
      {"<img src=logo.png>", nullptr},
      {"<img alt=x>", nullptr},
      {"<img src=a.gif <b>", nullptr},
      {"<img data-src=a.png src=c.gif>", "c.gif>"},
      {"<p>x</p><img src=a.png><img src=d.gif>", "d.gif>"},
      {"<img src=", nullptr},
      // An absolute address leads where it says: the browser fetches it as it is.
      {"<img src=\"http://host/pics/a.gif\"><img src=e.gif>", "e.gif>"},
      {"<img src=HTTPS://host/a.gif>", nullptr},
      {"<img src=/pics/a.gif>", nullptr},
  };
  for (const Case& c : cases) {
    const char* text = c.text;
    const char* found = RewriteImageLinks(text, text + std::strlen(text));
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << c.text;
    } else {
      ASSERT_NE(found, nullptr) << c.text;
      EXPECT_STREQ(found, c.found) << c.text;
    }
  }
  // The scan stays inside its range: a tag cut by the range's end is not read past it.
  const std::string cut = "<img src=a.gif>";
  EXPECT_EQ(RewriteImageLinks(cut.data(), cut.data() + 12), nullptr);
}

TEST(FindBaseHrefTest, TheFolderOfTheBase) {
  std::string folder;
  const std::string page = "<html><head><BASE HREF=\"http://h:8888/r/x.htm\"></head>";
  EXPECT_EQ(FindBaseHref(page.data(), page.data() + page.size(), &folder), 0);
  EXPECT_EQ(folder, "http://h:8888/r/");
  const std::string unquoted = "<base href=http://h/r/ target=main>";
  EXPECT_EQ(FindBaseHref(unquoted.data(), unquoted.data() + unquoted.size(), &folder), 0);
  EXPECT_EQ(folder, "http://h/r/");
  const std::string none = "<html><head></head>";
  EXPECT_EQ(FindBaseHref(none.data(), none.data() + none.size(), &folder), 1);
  const std::string noHref = "<base target=main>";
  EXPECT_EQ(FindBaseHref(noHref.data(), noHref.data() + noHref.size(), &folder), 2);
  const std::string longBase = "<base href=\"http://h/" + std::string(600, 'a') + "/x\">";
  EXPECT_EQ(FindBaseHref(longBase.data(), longBase.data() + longBase.size(), &folder), 2);
}

TEST(RestoreSettingsScriptTest, RadioIndexesFollowTheTemplatesOrder) {
  ConvertOptions options{};
  options.fileformat = FileFormat::kXml;
  options.maxrow = 0;
  options.disposition = 1;
  options.formatdetect = 1;
  options.enablecolor = 0;
  options.enablefont = 1;
  options.bodyonly = 1;
  options.ignnum = 1;
  options.spaishnumfmt = DecimalSeparator::kPoint;
  options.pagebreak = 0;
  options.showimg = 1;
  options.useie = 0;
  options.charset = 1252;
  const std::vector<std::string> index = CgiEngine::RestoreSettingsScript(options, 0);
  const std::vector<std::string> expected = {
      "this.document.form1.fileformat[4].checked = true;", "this.document.form1.maxrow.value = \"auto\";",
      "this.document.form1.disposition[1].checked = true;", "this.document.form1.formatdetect[1].checked = true;",
      "this.document.form1.enablecolor[1].checked = true;", "this.document.form1.enablefont[0].checked = true;",
      "this.document.form1.bodyonly[0].checked = true;",   "this.document.form1.ignnum.checked = true;"};
  EXPECT_EQ(index, expected);
  const std::vector<std::string> settings = CgiEngine::RestoreSettingsScript(options, 1);
  const std::string all = [&] {
    std::string text;
    for (const std::string& line : settings) text += line + "\n";
    return text;
  }();
  EXPECT_NE(all.find("this.document.form1.ignnum[0].checked = true;"), std::string::npos);
  EXPECT_NE(all.find("this.document.form1.spaishnumfmt[2].checked = true;"), std::string::npos);
  EXPECT_NE(all.find("this.document.form1.pagebreak[1].checked = true;"), std::string::npos);
  EXPECT_NE(all.find("this.document.form1.charset.options[i].value === '1252'"), std::string::npos);
  // A client's cookie may carry any number: the index stays inside its group.
  options.fileformat = static_cast<FileFormat>(99);
  options.spaishnumfmt = static_cast<DecimalSeparator>(-3);
  const std::vector<std::string> clamped = CgiEngine::RestoreSettingsScript(options, 1);
  EXPECT_EQ(clamped[0], "this.document.form1.fileformat[4].checked = true;");
  EXPECT_NE(std::find(clamped.begin(), clamped.end(), "this.document.form1.spaishnumfmt[0].checked = true;"), clamped.end());
}

// The first end wins: a task ended by force stays so, whatever its abandoned worker does later.
TEST(TaskOutcomeTest, TheFirstEndWinsAndNotesGoWithIt) {
  TaskOutcome outcome;
  EXPECT_EQ(outcome.state(), TaskState::kRunning);
  outcome.AddNote("The workbook was not mailed.");
  outcome.End(TaskState::kRunning, "ignored");
  EXPECT_EQ(outcome.state(), TaskState::kRunning);
  outcome.End(TaskState::kFailed, "Time out.");
  outcome.End(TaskState::kFinished, "");
  outcome.AddNote("late");
  EXPECT_EQ(outcome.state(), TaskState::kFailed);
  EXPECT_EQ(outcome.text(), "The workbook was not mailed. Time out.");
  EXPECT_STREQ(TaskStateName(outcome.state()), "failed");
}

TEST(TaskOutcomeTest, PlainTextOfAnErrorPageMessage) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"(ErrorCode 2024) plain", "(ErrorCode 2024) plain"},
      {"Click <a href=\"tabulon.exe?x=1&amp;y=2\">here</a> please", "Click here please"},
      {"line<br>next &lt;b&gt; &quot;q&quot; &#39;s&#x27; &eacute; &bogus;", "line next <b> \"q\" 's' \xC3\xA9 &bogus;"},
      {"  spaced \r\n  out  ", "spaced out"},
      {"unclosed <tag", "unclosed"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainTextOfHtml(c.html), c.text) << c.html;
}

}  // namespace

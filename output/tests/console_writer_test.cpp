/*
 * Checks what a console writer prints to its descriptor and what it gathers for the log. The
 * fixture gives the writer the write end of a pipe and installs a log sink that stores the entries
 * in a shared list; a test writes, reads the pipe back and compares both sides. Text without a
 * line end can stay in the writer's buffer until a flush, so the list is emptied before a flush
 * whose own entry matters.
 */
#include "output/console_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_entries;
bool RecordEntry(const std::string& entry) {
  g_entries.push_back(entry);
  return true;
}

// Captures what a writer sends to its descriptor through a pipe.
class ConsoleWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    g_entries.clear();
    ConsoleWriter::SetLogSink(&RecordEntry);
  }
  void TearDown() override {
    ConsoleWriter::SetLogSink(nullptr);
    close(fds_[0]);
    close(fds_[1]);
  }
  // The pipe does not block: once it is drained, read returns -1 and the loop ends. A blocking
  // pipe would wait here, since the write end is still open.
  std::string Output() {
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
  int fds_[2];
};

TEST_F(ConsoleWriterTest, OutputAndLogSideTable) {
  const std::string b250(250, 'b');
  // 250 gathered characters and 4 more stay in the buffer; with 5 more the 250 are logged first
  // and the 5 follow as an entry of their own.
  struct Case {
    const char* name;
    bool enabled;
    bool no_log;
    std::string prefill;  // logged through the log side first
    std::string text;
    std::vector<std::string> entries;  // log entries after the text, before any flush
    std::string left;                  // what a flush then writes, if anything
  } cases[] = {
      {"disabled", false, false, "", "abc", {}, ""},
      {"no-log", true, true, "", "abc", {}, ""},
      {"254 stays", true, false, b250, "1234", {}, b250 + "1234"},
      {"255 goes", true, false, b250, "12345", {b250, "12345"}, ""},
      {"line feed", true, false, "ab", "c\n", {"ab", "c\n"}, ""},
      {"bare line end", true, false, "", "\r\n", {"\r\n"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_entries.clear();
    ConsoleWriter writer(c.enabled, fds_[1]);
    if (c.no_log) writer.SetNoLog();
    writer.LogString(c.prefill);
    writer.WriteText(c.text.c_str());
    EXPECT_EQ(Output(), c.enabled ? c.text : "");
    EXPECT_EQ(g_entries, c.entries);
    g_entries.clear();
    writer.FlushLog();
    if (c.left.empty()) {
      EXPECT_TRUE(g_entries.empty());
    } else {
      EXPECT_EQ(g_entries, std::vector<std::string>{c.left});
    }
  }
}

TEST_F(ConsoleWriterTest, ChainedMessageGathersIntoOneEntryAndIntegersPrintNothing) {
  ConsoleWriter writer(true, fds_[1]);
  writer << "Error code: " << 42 << std::string("done") << "\r\n";
  EXPECT_EQ(Output(), "Error code: done\r\n");
  // The line end is not joined to the gathered text: it sends that text out, then itself.
  EXPECT_EQ(g_entries, (std::vector<std::string>{"Error code: done", "\r\n"}));
}

TEST_F(ConsoleWriterTest, CopySharesOutputButNotBuffer) {
  ConsoleWriter original(true, fds_[1]);
  original.WriteText("a");
  ConsoleWriter copy = original;
  copy.WriteText("b");
  EXPECT_EQ(Output(), "ab");
  original.FlushLog();
  EXPECT_EQ(g_entries, std::vector<std::string>{"a"});
  g_entries.clear();
  {
    ConsoleWriter dropped = original;
    dropped.WriteText("lost");
  }  // gathered text of a copy is dropped, never flushed by the original
  original.FlushLog();
  EXPECT_TRUE(g_entries.empty());
}

}  // namespace

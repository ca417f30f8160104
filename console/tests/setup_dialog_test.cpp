/*
 * Checks the style settings dialog in two ways: the logic class directly, and the terminal form
 * through the built program with piped answers. In the logic tests a style may be stored first,
 * OnInitDialog loads it into the fields, the test changes them, and OnOK validates them and builds
 * the new style string. The form tests compare the printed questions and the values left in the
 * settings folder.
 */
#include "console/setup_dialog.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "console/tests/program_runner.h"
#include "common/registry_settings.h"
#include "output/convert_options.h"

namespace {

using console_test::ProgramResult;

// The style that results when nothing has been stored. The dialog's fields feed B, C, G, H, I, J
// and N; the other letters have no control and are carried through.
constexpr char kDefaults[] = "A:0,B:0,C:0,D:1,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:0,N:1,";

// The logic class, on a settings root of the test's own.
class SetupDialogLogicTest : public console_test::TabulonFixture {
 protected:
  void SetUp() override {
    TabulonFixture::SetUp();
    ::setenv("TABULON_USER_SETTINGS_DIR", (root_ + "/user").c_str(), 1);
    // The program picks the system root when it runs as root; fixing the user root makes these
    // tests read and write the same place for every account.
    SetRegistryRoot(platform::SettingsRoot::kUser);
  }
  void TearDown() override {
    ClearRegistryRoot();
    TabulonFixture::TearDown();
  }
  // Leaves the same two values as the form does on OK: the style string and enablestyle set to 1.
  // Call it before OnInitDialog, which reads the style into the fields.
  void Store(const char* style) {
    char err[256];
    ASSERT_TRUE(WriteRegString("style", style, err, sizeof err));
    ASSERT_TRUE(WriteRegDword("enablestyle", 1, err, sizeof err));
  }
};

TEST_F(SetupDialogLogicTest, DefaultsShownAndStoredUnchanged) {
  CSetupDlg dialog;
  dialog.OnInitDialog();
  EXPECT_EQ(dialog.m_nFileFormat, 0);
  EXPECT_EQ(dialog.m_strRows, "0");
  // The fields hold button positions, not option values. Page break 0 is the ON button and gives
  // J:1, number detection 1 gives G:0, and use IE 0 is YES and gives N:1.
  EXPECT_EQ(dialog.m_nPageBreak, 0);
  EXPECT_EQ(dialog.m_nNumberDetection, 1);
  EXPECT_TRUE(dialog.NumberFormatEnabled());
  EXPECT_EQ(dialog.m_nNumberFormat, 0);
  EXPECT_EQ(dialog.m_nStringDetection, 0);
  EXPECT_EQ(dialog.m_nUseIE, 0);
  std::string style, message;
  ASSERT_TRUE(dialog.OnOK(&style, &message));
  EXPECT_EQ(style, kDefaults);
}

TEST_F(SetupDialogLogicTest, FieldsMapToOptions) {
  // Inversions and the radio order of the number-format group (index 1 is the decimal comma).
  CSetupDlg dialog;
  dialog.OnInitDialog();
  dialog.m_nFileFormat = 3;
  // Blanks around the number are accepted, and 1048575 is the highest value allowed.
  dialog.m_strRows = " 1048575 ";
  dialog.m_nPageBreak = 1;
  dialog.m_nNumberDetection = 1;
  dialog.m_nNumberFormat = 1;
  dialog.m_nStringDetection = 1;
  dialog.m_nUseIE = 1;
  std::string style, message;
  ASSERT_TRUE(dialog.OnOK(&style, &message));
  EXPECT_EQ(style, "A:0,B:3,C:1048575,D:1,E:1,F:1,G:0,H:1,I:1,J:0,K:1,L:0,M:0,N:0,");

  dialog.m_nNumberDetection = 0;  // numbers as text: the format group is disabled but keeps its value
  // Assigning the field raises no event, so the test calls the change handler itself, as a click
  // would.
  dialog.OnNumberDetectionChanged();
  EXPECT_FALSE(dialog.NumberFormatEnabled());
  ASSERT_TRUE(dialog.OnOK(&style, &message));
  // Only G differs from the style above: detection 0 is stored as G:1, while H:1 survives the
  // disabled group.
  EXPECT_EQ(style, "A:0,B:3,C:1048575,D:1,E:1,F:1,G:1,H:1,I:1,J:0,K:1,L:0,M:0,N:0,");
}

TEST_F(SetupDialogLogicTest, RowsValidation) {
  CSetupDlg dialog;
  dialog.OnInitDialog();
  std::string message;
  // One above the limit, no digits, empty, negative, trailing letters, and a number too long for
  // any integer type.
  for (const char* bad : {"1048576", "abc", "", "-1", "12x", "99999999999999999999999"}) {
    dialog.m_strRows = bad;
    EXPECT_FALSE(dialog.ExchangeRows(&message)) << bad;
  }
  dialog.m_strRows = "1048576";
  dialog.ExchangeRows(&message);
  // A number out of range and text that is no number get different messages.
  EXPECT_EQ(message, "Please enter an integer between 0 and 1048575.");
  dialog.m_strRows = "abc";
  dialog.ExchangeRows(&message);
  EXPECT_EQ(message, "Please enter a positive integer.");
}

TEST_F(SetupDialogLogicTest, StoredValuesWithoutAButton) {
  // XML output (4) has no button: none chosen, and OK writes B:-1. A negative row count shows as its
  // unsigned value and fails validation until it is changed. The hidden options keep their values.
  Store("A:7,B:4,C:-1,D:0,E:0,F:0,G:1,H:2,I:1,J:0,K:0,L:1,M:65001,N:0,");
  CSetupDlg dialog;
  dialog.OnInitDialog();
  EXPECT_EQ(dialog.m_nFileFormat, -1);
  // C:-1 read as an unsigned 32-bit value is 2^32 - 1.
  EXPECT_EQ(dialog.m_strRows, "4294967295");
  EXPECT_EQ(dialog.m_nNumberDetection, 0);
  EXPECT_FALSE(dialog.NumberFormatEnabled());
  EXPECT_EQ(dialog.m_nNumberFormat, 2);
  std::string style, message;
  EXPECT_FALSE(dialog.OnOK(&style, &message));
  dialog.m_strRows = "10";
  ASSERT_TRUE(dialog.OnOK(&style, &message));
  // M:65001 and the other letters without a control come back as stored, while B turns from 4 to
  // -1 because no button was chosen.
  EXPECT_EQ(style, "A:7,B:-1,C:10,D:0,E:0,F:0,G:1,H:2,I:1,J:0,K:0,L:1,M:65001,N:0,");
}

// The terminal form, driven through the built program with piped answers.
using SetupDialogFormTest = console_test::TabulonFixture;

// Builds the text the form should print for one question: the title, the numbered labels with a
// star at the chosen one, and the prompt. Numbers start at 0, so two labels give "Choose 0-1". A
// negative choice stars nothing and adds the "none selected" line.
std::string Group(const char* title, std::initializer_list<const char*> labels, int chosen) {
  std::string text = std::string(title) + "\r\n";
  int i = 0;
  for (const char* label : labels) {
    text += (i == chosen ? "  * " : "    ") + std::to_string(i) + " " + label + "\r\n";
    ++i;
  }
  if (chosen < 0) text += "    (none selected)\r\n";
  return text + "Choose 0-" + std::to_string(labels.size() - 1) + " (Enter keeps the current choice): ";
}

TEST_F(SetupDialogFormTest, OkWithDefaultsStoresTheDefaultStyle) {
  // Seven empty answers keep the seven settings, then o confirms. Piped answers are not echoed, so
  // in the expected text each prompt is followed directly by the next question.
  ProgramResult r = Run({"--setupstyle"}, "\n\n\n\n\n\n\no\n");
  const std::string expected =
      "Setting Default Parameter Values \r\n\r\n" +
      Group("Output File Format", {"Auto Select", "Delimited", "Native Excel", "Excel compatible"}, 0) +
      "Up to 0 rows each sheet\r\nRows (Enter keeps 0): " +
      Group("Number Format Detection", {"All number will be treated as normal string", "Enable Number Detection"}, 1) +
      Group("Number Format",
            {"Auto Detect", "Decimal separator: , Thousands separator: . (e.g. 1.234,56)",
             "Decimal separator: . Thousands separator: , (e.g. 1,234.56)"},
            0) +
      Group("Non-number String Format Detection", {"OFF", "ON"}, 0) + Group("Display Page Break", {"ON", "OFF"}, 0) +
      Group("Use IE", {"YES", "NO"}, 0) + "OK or Cancel [o/c]: " + "Done successful\r\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(StoredValue("style"), std::string("string\n") + kDefaults);
  // The number is stored as four bytes, lowest first. The length 10 (6 for the type line, 4 for
  // the value) is needed because the literal contains zero bytes, which would otherwise end the
  // string.
  EXPECT_EQ(StoredValue("enablestyle"), std::string("dword\n\x01\0\0\0", 10));
}

TEST_F(SetupDialogFormTest, NumbersAsTextSkipsTheFormatQuestionAndBadRowsAreAskedAgain) {
  // The answers in order: format 2, two refused row counts, 500, detection 0, then 1 for strings,
  // page break and IE. The x is neither o nor c, so the last question is asked again.
  ProgramResult r = Run({"-SETUPSTYLE"}, "2\n1048576\nabc\n500\n0\n1\n1\n1\nx\no\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Please enter an integer between 0 and 1048575.\r\nUp to 0 rows each sheet\r\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("Please enter a positive integer.\r\n"), std::string::npos);
  // The line break in the search text matters: without it the title "Number Format Detection",
  // which is printed, would match.
  EXPECT_EQ(r.out.find("Number Format\r\n"), std::string::npos);
  EXPECT_EQ(StoredValue("style"), "string\nA:0,B:2,C:500,D:1,E:1,F:1,G:1,H:0,I:1,J:0,K:1,L:0,M:0,N:0,");
}

TEST_F(SetupDialogFormTest, CancelAndEndOfInputStoreNothing) {
  ASSERT_EQ(Run({"--setstyle:A:0,B:4,C:-5,"}).out, "Done successful\r\n");
  const std::string before = StoredValue("style");
  for (const char* answers : {"1\n\n\n\n\n\n\nc\n", "1\n", ""}) {
    ProgramResult r = Run({"--setupstyle"}, answers);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("Done successful"), std::string::npos);
    EXPECT_EQ(StoredValue("style"), before);
  }
  // The stored negative rows must be fixed before OK can store.
  ProgramResult r = Run({"--setupstyle"}, "\n\n7\n\n\n\n\n\no\n");
  // B:4 has no button, so the first Enter keeps no choice. The second keeps the out-of-range row
  // count and is refused; 7 answers the repeated question, and five more Enters lead to OK.
  EXPECT_NE(r.out.find("    (none selected)\r\n"), std::string::npos);
  // 2^32 - 5 = 4294967291, the unsigned reading of C:-5.
  EXPECT_NE(r.out.find("Up to 4294967291 rows each sheet\r\n"), std::string::npos);
  // The letters from D on were not in the stored style and come out with their default values.
  EXPECT_EQ(StoredValue("style"), "string\nA:0,B:-1,C:7,D:1,E:1,F:1,G:0,H:0,I:0,J:1,K:1,L:0,M:0,N:1,");
}

}  // namespace

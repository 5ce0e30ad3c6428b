// The window's side of the parameters file and the filter field: a save that fails says so, and
// the filter keeps what the command line keeps of the same text.
#include <QLineEdit>
#include <QPushButton>

#include "actions/config_writer.h"
#include "firmware/flash_jobs.h"
#include "window_fixture.h"

namespace {

class WindowParamsTest : public WindowTest {
 protected:
  // A folder where params.ini should be: it can be neither read nor replaced, by root either.
  void BlockTheParamsFile() { std::filesystem::create_directories(dir.path / "params.ini"); }
  std::string ParamsFile() const { return (dir.path / "params.ini").string(); }
};

}  // namespace

TEST_F(WindowParamsTest, ClearThatCannotSaveShowsTheErrorNamingTheFile) {
  BlockTheParamsFile();
  Open();
  ShowPage("advancedPage");
  mainWindow->Advanced().setParameters({"Studio DAC", "Acme", "0x1234", "0x5678", "500", "8"});
  QTest::mouseClick(Child<QPushButton>("clearParametersButton"), Qt::LeftButton);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(ParamsFile()), std::string::npos) << errors[0];
  EXPECT_EQ(mainWindow->Advanced().parameters().DeviceName, "");  // the fields are cleared all the same
}

// Without a pass phrase the job ends right after the save, before looking for a board.
TEST_F(WindowParamsTest, FlashJobThatCannotSaveLogsTheFileAndGoesOn) {
  BlockTheParamsFile();
  Open();
  QTest::mouseClick(Child<QPushButton>("downloadFirmwareButton"), Qt::LeftButton);
  const std::vector<std::string> lines = Messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(STAMP, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(ParamsFile()), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], std::string(STAMP) + firmware::NO_PASS_PHRASE_LINE);
  EXPECT_TRUE(errors.empty());
}

TEST_F(WindowParamsTest, FieldsTakeTheirLimitsFromTheParameterTable) {
  Open();
  for (const params::Field& f : params::FIELDS) {
    auto* edit = Child<QLineEdit>(std::string(f.edit).c_str());
    EXPECT_EQ(edit->maxLength(), f.typingLimit > 0 ? f.typingLimit : QLineEdit().maxLength()) << f.key;
  }
}

// Typed or pasted, any script: the field holds what `write-config --filter` would use.
TEST_F(WindowParamsTest, FilterFieldKeepsWhatTheCommandLineKeeps) {
  Open();
  ShowPage("i2cActionsPage");
  auto* filter = Child<QLineEdit>("filterEdit");
  const char* texts[] = {
      "VID_ABCD&PID_EF01XYZ",
      "VID_\xC3\x89\xC3\x80&PID_\xCE\xA3\xCE\xA6",  // Latin and Greek capitals stay as typed
      "\xC7\x84\xC7\x85 \xE1\xBA\x9E",              // title-case letters, capital sharp s
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",  // 19 letters
      "\xF0\x9D\x94\x98\xF0\x9D\x94\x98\xF0\x9D\x94\x98\xF0\x9D\x94\x98\xF0\x9D\x94\x98"
      "\xF0\x9D\x94\x98\xF0\x9D\x94\x98\xF0\x9D\x94\x98\xF0\x9D\x94\x98\xF0\x9D\x94\x98",  // beyond U+FFFF
  };
  for (const char* text : texts) {
    filter->clear();
    filter->insert(QString::fromUtf8(text));
    EXPECT_EQ(filter->text().toStdString(), actions::FilterText(text)) << text;
  }
}

// The log view: new lines always come into view, and the monitor's bytes show as they came.
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextBlock>

#include "bootmon/qt/pump.h"
#include "bootmon/qt/qt_boot_port.h"
#include "sim/sim_module.h"
#include "support/port_pty.h"
#include "window_fixture.h"

namespace {

class LogTest : public WindowTest {
 protected:
  QPlainTextEdit* View() { return Child<QPlainTextEdit>("logView"); }

  // The last line of the log lies wholly inside the visible part of the log.
  ::testing::AssertionResult LastLineInView() {
    QPlainTextEdit* log = View();
    const QTextCursor last(log->document()->lastBlock());
    const QRect line = log->cursorRect(last);
    const QRect view = log->viewport()->rect();
    if (view.contains(line)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "last line \"" << last.block().text().toStdString() << "\" at y " << line.top() << ".."
           << line.bottom() << ", view 0.." << view.bottom() << ", scroll "
           << log->verticalScrollBar()->value() << " of " << log->verticalScrollBar()->maximum();
  }

  void Log(int count, const std::string& what) {
    for (int i = 0; i < count; ++i) mainWindow->PrintLog(what + " " + std::to_string(i));
  }
};

}  // namespace

// Lines logged while another page is shown (a job started from the Advanced page, or the user
// looking elsewhere) are in view when the log's page comes back, and so are the ones after.
TEST_F(LogTest, NewLinesComeIntoViewAfterAnotherPageWasShown) {
  Open();
  Log(40, "first page");
  ASSERT_TRUE(LastLineInView());

  for (const char* page : {"i2cActionsPage", "advancedPage"}) {
    SCOPED_TRACE(page);
    ShowPage(page);
    Log(40, std::string("while on ") + page);
    ShowPage("programmingPage");
    EXPECT_TRUE(LastLineInView());
    Log(3, "back on the log");
    EXPECT_TRUE(LastLineInView());
  }
}

// The service "Flash" runs from the Advanced page and stays there: its "Done" must be in view
// once the user turns to the log, and so must what the next job logs.
TEST_F(LogTest, DoneOfAServiceFlashIsInView) {
  const std::filesystem::path file = dir.path / "raw.bin";
  WriteFile(file, std::string(300, '\x5A'));
  window::MainWindowOptions o;
  o.finder = std::make_unique<sim::SimModule>();
  o.pumpIntervalMs = 1;
  o.chooseFile = [&] { return std::optional<std::filesystem::path>(file); };
  Open(std::move(o));
  Log(40, "earlier job");
  ShowPage("advancedPage");
  QSignalSpy done(&mainWindow->Pump(), &bootmon::Pump::finished);
  mainWindow->OnServiceFlash();
  ASSERT_TRUE(done.wait(30000));
  ASSERT_TRUE(errors.empty()) << errors.front();

  ShowPage("programmingPage");
  const std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], std::string(STAMP) + "Done");
  EXPECT_TRUE(LastLineInView());
  mainWindow->PrintLog("next");
  EXPECT_TRUE(LastLineInView());
}

// The monitor's answers are bytes, not text: each byte is one character (ISO 8859-1), so a
// byte that is not UTF-8 shows as itself rather than as a replacement mark, and a pair that
// happens to be UTF-8 shows as its two bytes. Messages of the tool's own stay UTF-8.
TEST_F(LogTest, MonitorBytesShowOneCharacterPerByte) {
  bootmon_test::Pty board;
  window::MainWindowOptions o;
  auto port = std::make_unique<bootmon::QtBootPort>();
  bootmon::QtBootPort* serial = port.get();
  o.port = std::move(port);
  Open(std::move(o));
  serial->SetDevice(board.SlavePath());
  serial->Open();

  const std::string answer("a\xE9\xFF\x80z\xC3\xA9>", 8);
  board.Write(answer);
  // The port may hand the bytes over in more than one piece, one log line each; the prompt
  // comes last.
  QString received;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        received = View()->toPlainText().split(QLatin1Char('\n')).mid(2).join(QString());
        return received.endsWith(QLatin1Char('>'));
      },
      30000));
  serial->Close();
  EXPECT_EQ(received, QString::fromLatin1(answer.data(), qsizetype(answer.size())));
  EXPECT_FALSE(received.contains(QChar::ReplacementCharacter));

  mainWindow->PrintLog("caf\xC3\xA9");
  EXPECT_EQ(LogLines().back(), std::string(STAMP) + "caf\xC3\xA9");
}

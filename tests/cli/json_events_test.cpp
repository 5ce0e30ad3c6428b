// JSON Lines: every line parses as one object with the contract's keys, whatever bytes the
// board sent.
#include "cli/json_events.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <sstream>

namespace {

QJsonObject Parse(const std::string& line) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
  return doc.object();
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\n\t", R"("\r\n\t")"},
      {std::string("\x01\x1b[2J", 5), R"("\u0001\u001b[2J")"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "\"Gr\xC3\xBC\xC3\x9F"
       "e\""},
      {"\xFF\xC3", R"("\ufffd\ufffd")"},            // not UTF-8
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(cli::JsonString(c.in), c.out) << c.in;
}

TEST(JsonEvents, EveryLineIsOneObjectWithTheContractsKeys) {
  std::ostringstream out;
  cli::JsonEvents events(out);
  events.Log(std::nullopt, "2026-12-15T14:10:12.345Z", "Downloading \xFF firmware");
  events.Log(std::string("/dev/ttyACM0"), "2026-12-15T14:10:13.000Z", "V#\n\r");
  events.Progress(std::string("/dev/ttyACM0"), 42);
  app::BoardEnd done;
  done.port = "/dev/ttyACM0";
  done.uid = "0123456789ABCDEF0123456789ABCDEF";
  done.done = true;
  done.seconds = 1.25;
  done.bytes = 4096;
  done.record = "id-1";
  events.Result(done);
  app::BoardEnd none;
  none.cause = bootmon::FailCause::NoBoard;
  none.reason = "Please Erase the Device.";
  none.seconds = 0.5;
  events.Result(none);

  std::istringstream lines(out.str());
  std::vector<QJsonObject> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(Parse(line));
  ASSERT_EQ(objects.size(), 5u);
  EXPECT_EQ(objects[0].keys(), (QStringList{"event", "port", "text", "time"}));
  EXPECT_TRUE(objects[0]["port"].isNull());
  EXPECT_EQ(objects[1]["text"].toString().toStdString(), "V#\n\r");
  EXPECT_EQ(objects[2].keys(), (QStringList{"event", "percent", "port"}));
  EXPECT_EQ(objects[2]["percent"].toInt(), 42);
  EXPECT_EQ(objects[3].keys(),
            (QStringList{"bytes", "cause", "event", "port", "reason", "record", "result", "seconds", "uid"}));
  EXPECT_EQ(objects[3]["result"].toString(), "done");
  EXPECT_EQ(objects[3]["bytes"].toInt(), 4096);
  EXPECT_DOUBLE_EQ(objects[3]["seconds"].toDouble(), 1.25);
  EXPECT_EQ(objects[3]["record"].toString(), "id-1");
  EXPECT_EQ(objects[4]["cause"].toString(), "no-board");
  EXPECT_TRUE(objects[4]["record"].isNull());
  EXPECT_TRUE(objects[4]["port"].isNull());
}

TEST(JsonEvents, UtcNowIsIso8601WithMilliseconds) {
  const std::string now = cli::UtcNowText();
  ASSERT_EQ(now.size(), 24u) << now;
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace

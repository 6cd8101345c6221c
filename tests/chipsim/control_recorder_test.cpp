// The chip's control log file: one JSON line per record, saying what the records in memory say.
#include "control_recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace qel::sim {
namespace {

TEST(ControlRecorder, EachRecordIsOneJsonLineInTheFile) {
  char path[] = "/tmp/qel-control-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    ControlRecorder log(true);
    std::string error;
    ASSERT_TRUE(log.OpenFile(path, &error)) << error;
    log.Event(1, "plug");
    log.Control(2, chip::SetupPacket{0x40, 0, 1, 1, 0});  // the purge of the receive side
    // A detail is text from elsewhere: a quote or a backslash in it stays inside its string.
    log.Event(3, "claim-refused", "a \"driver\"\\x");
    ASSERT_EQ(log.Records().size(), 3u);

    std::ifstream in(path);
    std::string line;
    std::vector<nlohmann::json> lines;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], (nlohmann::json{{"t_ms", 1}, {"event", "plug"}}));
    const ControlRecord& purge = log.Records()[1];
    EXPECT_EQ(lines[1]["t_ms"], 2);
    EXPECT_EQ(lines[1]["bmRequestType"], 0x40);
    EXPECT_EQ(lines[1]["bRequest"], 0);
    EXPECT_EQ(lines[1]["wValue"], 1);
    EXPECT_EQ(lines[1]["name"], purge.name);
    EXPECT_EQ(lines[1]["line_setting"], purge.lineSetting);
    EXPECT_EQ(
        lines[2],
        (nlohmann::json{{"t_ms", 3}, {"event", "claim-refused"}, {"driver", "a \"driver\"\\x"}}));
  }
  unlink(path);
}

}  // namespace
}  // namespace qel::sim

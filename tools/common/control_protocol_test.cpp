/*
 * Checks that every kind of scrub answer survives encoding and decoding as a single line, and pins
 * the exact wire form of damaged and lost lines. Lists malformed lines and requests that must be
 * refused. Round-trips a status answer with and without a last scrub and with a missing member,
 * and checks the control channel name derived from a mount event.
 */
#include "tools/common/control_protocol.h"

#include <gtest/gtest.h>

#include <sstream>

namespace teskar::tools::control {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each line feed, and a trailing one yields no empty last line, so "end" is the
  // final element, as decode_status expects.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ScrubAnswer answer(ScrubAnswer::Kind kind) {
  ScrubAnswer a;
  a.kind = kind;
  return a;
}

TEST(ControlProtocol, ScrubAnswersRoundTripAsSingleLines) {
  using Kind = ScrubAnswer::Kind;
  std::vector<ScrubAnswer> answers;
  ScrubAnswer a = answer(Kind::Files);
  a.files = 3;
  answers.push_back(a);
  a = answer(Kind::Progress);
  a.verified_bytes = 1 << 20;
  a.total_bytes = 3 << 20;
  a.damaged_blocks = 2;
  answers.push_back(a);
  a = answer(Kind::Damaged);
  a.member = 255;
  a.logical = 409600;
  a.physical = 268447744;
  a.file = "d/with space%25\nand\x01 line";  // every byte of a name survives, on one line
  answers.push_back(a);
  a = answer(Kind::Lost);
  a.member = 2;
  a.logical = 8192;
  a.physical = 268451840;
  a.blocks = 17;
  a.missing_member = "member[2]: /pools/with space/m2.img";  // one word on the line, spaces and all
  a.file = "d/with space";
  answers.push_back(a);
  a = answer(Kind::Done);
  a.damaged_blocks = 1500;
  answers.push_back(a);
  a = answer(Kind::Failed);
  a.corrupt = true;
  a.message = "members have an incomplete final journal commit";
  answers.push_back(a);
  a = answer(Kind::Refused);
  a.message = "a scrub of this pool is already running";
  answers.push_back(a);
  for (const ScrubAnswer& sent : answers) {
    const std::string line = encode_scrub_answer(sent);
    ASSERT_TRUE(line.ends_with("\n"));
    // The only line feed is the final one, so escaping kept every embedded line feed off the wire.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(decode_scrub_answer(line.substr(0, line.size() - 1)), sent) << line;
  }
  // The file's literal "%25" becomes "%2525", the line feed becomes "%0A" and byte 1 becomes
  // "%01"; spaces stay because the file ends the line.
  EXPECT_EQ(encode_scrub_answer(answers[2]), "damaged 255 409600 268447744 d/with space%2525%0Aand%01 line\n");
  EXPECT_EQ(encode_scrub_answer(answers[3]),
            "lost 2 8192 268451840 17 member[2]:%20/pools/with%20space/m2.img d/with space\n");
}

TEST(ControlProtocol, MalformedLinesAreNotAnswers) {
  // Among these, 256 exceeds a member index, -1 is no unsigned count, WARN is neither CORRUPT nor
  // ERROR, "%4" lacks a digit, "%zz" is not hex, and in "lost 1 2 3 f" the block count is not a
  // number.
  for (const char* line : {"", "files", "files x", "files 3 4", "progress 1 2", "damaged 256 0 0 f", "damaged 1 2",
                           "done -1", "failed WARN x", "damaged 1 2 3 bad%4", "damaged 1 2 3 bad%zz", "lost 1 2 3 f",
                           "lost 1 2 3 4 bad%zz f", "hello"}) {
    EXPECT_FALSE(decode_scrub_answer(line)) << line;
  }
  EXPECT_EQ(decode_request("scrub"), Request::Scrub);
  EXPECT_EQ(decode_request("status"), Request::Status);
  EXPECT_FALSE(decode_request("scrub now"));
}

TEST(ControlProtocol, StatusRoundTripsWithAndWithoutALastScrub) {
  MountStatus s;
  s.target = "V:";
  s.folder = "/run/user/1000/teskar/V";
  s.pool_id = "00112233445566778899aabbccddeeff";
  s.version = 6;
  s.members = {{402653184, "/pools/m 0.img", false, ""},
               {402653184, "", true, "058e0123456789abcdef0123456789ab"},  // a degraded mount's missing member
               {402653184, "/pools/m2.img", false, ""}};
  s.mode = "writeback";
  s.process = 4242;
  s.uptime_seconds = 3725;
  s.used_bytes = 5005312;
  s.free_bytes = 262381568;
  // Without a last scrub the text carries "scrub never", which decodes back to an empty
  // last_scrub.
  EXPECT_EQ(decode_status(lines_of(encode_status(s))), s);
  s.last_scrub = LastScrub{1797166925, 1222, 1, "DAMAGED"};
  const std::string text = encode_status(s);
  EXPECT_EQ(decode_status(lines_of(text)), s);
  EXPECT_NE(text.find("\nscrub 1797166925 1222 1 DAMAGED\nend\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmissing 402653184 058e0123456789abcdef0123456789ab\n"), std::string::npos) << text;
  std::vector<std::string> cut = lines_of(text);
  cut.pop_back();  // no "end": the answer was cut off
  EXPECT_FALSE(decode_status(cut));
  EXPECT_FALSE(decode_status({"version six", "end"}));
}

TEST(ControlProtocol, ChannelSitsBesideTheMountEvent) {
  // Both scopes pass through unchanged; only the prefix of the name is swapped.
  EXPECT_EQ(control_channel_of({"Teskar.Mount.V", platform::EventScope::DriveTable}).name, "Teskar.Control.V");
  const MountEvent folder = control_channel_of({"Teskar.Mount.64768:1", platform::EventScope::User});
  EXPECT_EQ(folder.name, "Teskar.Control.64768:1");
  EXPECT_EQ(folder.scope, platform::EventScope::User);
}

}  // namespace
}  // namespace teskar::tools::control

/*
 * Checks that Timesyncd writes a timesyncd [Time] section naming the intent's NTP server, and
 * falls back to pool.ntp.org when no server is set or the stored value holds a control character.
 * Each refusal also logs one line that names the setting. Printable is checked on its own against
 * every control byte.
 */
#include "render/timesyncd.h"

#include <gtest/gtest.h>

#include "render/svc_support.h"
#include "render/values.h"

namespace brx::render {
namespace {

// The expected text both when no server is set and after a refusal, so a refused value leaves no
// trace of itself in the file.
constexpr const char* kPool = "# Rendered by brx. Do not hand-edit.\n[Time]\nNTP=pool.ntp.org\n";

TEST(Timesyncd, OperatorServerOrThePool) {
  store::Intent in;
  EXPECT_EQ(Timesyncd(in), kPool);
  // Two names separated by a blank go through unchanged on one NTP= line.
  in.System.NtpServer = "ntp1.example.net ntp2.example.net";
  EXPECT_EQ(Timesyncd(in), "# Rendered by brx. Do not hand-edit.\n[Time]\nNTP=ntp1.example.net ntp2.example.net\n");
}

// A stored value with a line feed would open sections of its own in the file.
TEST(Timesyncd, ControlCharactersAreRefused) {
  // Each case holds one kind of control byte: line feed, carriage return, tab and DEL.
  for (const char* bad : {"time.example\n[Time]\nNTP=evil.example", "a\rb", "tab\there", "del\x7f"}) {
    store::Intent in;
    in.System.NtpServer = bad;
    testing::LogLines log;
    EXPECT_EQ(Timesyncd(in, log.Fn()), kPool) << bad;
    ASSERT_EQ(log.lines.size(), 1u);
    // rfind from position 0 can only match at the start, so this checks that the line begins with
    // the prefix.
    EXPECT_EQ(log.lines[0].rfind("timesyncd: ntp_server \"", 0), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find("left out: control characters; using pool.ntp.org"), std::string::npos);
  }
}

TEST(Printable, RefusesEveryControlCharacter) {
  EXPECT_TRUE(Printable("plain text, with ünïcode"));
  EXPECT_TRUE(Printable(""));
  // Each byte from 0 to 0x1f comes after a printable lead, so a control byte at the end is refused
  // as well.
  for (int c = 0; c < 0x20; ++c) EXPECT_FALSE(Printable(std::string("a") + static_cast<char>(c))) << c;
  EXPECT_FALSE(Printable("\x7f"));
}

}  // namespace
}  // namespace brx::render

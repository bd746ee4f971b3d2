// The real kivran binary with /L, /R and /M on a BaseBuilder base, under
// faketime at kFakeNow: the reply's bytes, KIVRAN.SEQ, KIVRAN.RPL and the
// console of a second run.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/kivran_process.h"
#include "testing/sample_bbs.h"

namespace kivran {
namespace {

// Keeps control characters such as the 01 that opens a kludge line, so that bytes can be compared
// as text.
std::string Text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// kFakeNow as a Unix time, read as local time like kivran reads its clock.
std::int64_t FakeNowUnix() {
  // The fields of std::tm count years from 1900 and months from 0, so 11 is December.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 24;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  // Leaves it to mktime to find out whether summer time applies, so the result fits the time zone
  // of the machine.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

// Two runs with the same options: the first answers Joe Bloggs and links the two messages, the
// second finds him in KIVRAN.RPL and only logs his new message.
TEST(RobotE2eTest, LinkedOncePerSenderPersonalReplies) {
  BaseBuilder base;
  // This second builder serves as a plain temporary directory. The template, KIVRAN.RPL and
  // KIVRAN.LOG live in the current directory, while KIVRAN.SEQ lies with the message base.
  BaseBuilder cwd;
  LayOutSampleBbs(base);
  base.CreateBaseFiles();
  base.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
  base.AddMessage({.num = 1234,
                   .board = 5,
                   .from = "Joe Bloggs",
                   .to = "Sysop",
                   .subject = "Question",
                   .date = "12-20-26",
                   .text = "\x01MSGID: 1:123/45 0badcafe\rCan you help?\r"});
  // The pointer is put on Ann's message, so the scan begins with 1234.
  base.SetLastRead(1, 5, 1230);
  cwd.WriteTextFile("KIVRAN5.Txt",
                    "Dear @FROM@,\r\nabout @SUBJECT@ of @DATE@\r\n");
  const std::vector<std::string> args = {"/D", base.Dir(), "/B", "5",
                                         "/L", "/R",       "7",  "/M"};

  KivranResult r = RunKivranProcess(cwd.Dir(), args);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string seq = Text(base.ReadFile("KIVRAN.SEQ"));
  // Eight hexadecimal digits, CR and LF make ten characters.
  ASSERT_EQ(seq.size(), 10u) << seq;
  const std::int64_t serial = std::stoll(seq.substr(0, 8), nullptr, 16);
  // faketime starts its clock at kFakeNow and lets it run.
  EXPECT_GE(serial, FakeNowUnix());
  EXPECT_LE(serial, FakeNowUnix() + 120);
  EXPECT_EQ(seq.substr(8), "\r\n");
  // Position 2 is the reply, after 1230 and 1234. Its kludge lines come first, then the expanded
  // template, then a blank line, tear and origin, as the template has neither of the last two.
  EXPECT_EQ(base.ReadText(2),
            "\x01MSGID: 2:240/5 " + seq.substr(0, 8) +
                "\r\n\x01REPLY: 1:123/45 0badcafe\r\n"
                "Dear Joe Bloggs,\r\nabout Question of 12-20-26\r\n\r\n"
                "---   / Kivran/   \r\n"
                " * Origin: Night Owl BBS (2:240/5.0)\r\n");
  const std::vector<std::uint8_t> hdrs = base.ReadFile("msghdr.bbs");
  // In a message header the word at offset 2 names the message answered and the word at offset 4
  // the first reply. The reply at position 2 therefore points back to 1234, and 1234 at position 1
  // points on to 1235.
  EXPECT_EQ(GetInt16(hdrs, 2 * kMsgHdrSize + 2), 1234);
  EXPECT_EQ(GetInt16(hdrs, 1 * kMsgHdrSize + 4), 1235);
  EXPECT_EQ(Text(cwd.ReadFile("KIVRAN.RPL")), "5\t2026-12-24\tJoe Bloggs\r\n");
  // hmb show tells both links and shows the kludge lines.
  ProcessResult shown =
      RunProgram(cwd.Dir(), {.argv = {HMB_BINARY, "show", base.Dir(), "1235"},
                             .env = {},
                             .input = ""});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.out.find("Links    reply to 1234, first reply 0\n"),
            std::string::npos)
      << shown.out;
  // The listing shows the 01 that opens a kludge line as "@" and ends its lines with LF alone.
  EXPECT_NE(shown.out.find("\n@MSGID: 2:240/5 " + seq.substr(0, 8) +
                           "\n@REPLY: 1:123/45 0badcafe\nDear Joe"),
            std::string::npos)
      << shown.out;
  shown =
      RunProgram(cwd.Dir(), {.argv = {HMB_BINARY, "show", base.Dir(), "1234"},
                             .env = {},
                             .input = ""});
  EXPECT_NE(shown.out.find("Links    reply to 0, first reply 1235\n"),
            std::string::npos)
      << shown.out;

  // The number follows the reply's 1235. The message is new, but its sender got a reply the same
  // day, well within the 7 days.
  base.AddMessage({.num = 1236,
                   .board = 5,
                   .from = "Joe Bloggs",
                   .to = "Sysop",
                   .subject = "Again",
                   .date = "12-24-26"});
  r = RunKivranProcess(cwd.Dir(), args);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Responding to Joe Bloggs\r\nAlready answered 0 days "
                       "ago\r\nUpdateing  KIVRan.Log\r\n"),
            std::string::npos)
      << r.out;
  // The four are 1230, 1234, the reply 1235 and the new 1236.
  EXPECT_EQ(base.ReadIndex().size(), 4u);  // no second reply
  EXPECT_NE(Text(cwd.ReadFile("KIVRAN.LOG"))
                .find("Bd 5 12-24-26 Joe Bloggs  Again\r\nAlready answered 0 "
                      "days ago\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kivran

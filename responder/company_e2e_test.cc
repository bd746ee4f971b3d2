// The real kivran binary in company: two runs at once on one board or on two
// boards with the same sender, runs that meet a program holding the base
// lock, files that are not files, and stop signals that reach a run blocked
// on its console or waiting for the base lock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/base_state.h"
#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/kivran_process.h"
#include "testing/lock_holder.h"
#include "testing/sample_bbs.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kCoSysopRec = kSampleCoSysopRec;
constexpr std::uint8_t kEchoBoard = kSampleEchoBoard;
const std::string kTemplate = "Thanks for your message.\r\n";
const std::string kWaitLine =
    "kivran: waiting for the base lock of msginfo.bbs: another program is "
    "adding a message\n";
// What must come at once comes well within this, even under the sanitizers
// on a busy machine; a run that hangs is killed then and the test fails.
constexpr int kAtOnceMs = 10000;

std::string Banner() {
  return "\r\n\r\n12-24-26\r\nCoSysop will Answer Messages Addressed To "
         "Sysop\r\n\r\n";
}

std::string StartLog(const std::string& board) {
  return "12-24-26\r\nCoSysop will Answer Board " + board +
         " Messages Addressed To Sysop\r\n";
}

// The replies that CoSysop's runs posted: (board, addressee) -> how many.
std::map<std::pair<int, std::string>, int> Replies(const BaseBuilder& base) {
  std::map<std::pair<int, std::string>, int> out;
  const Bytes hdrs = base.ReadFile("msghdr.bbs");
  for (std::size_t at = 0; at + kMsgHdrSize <= hdrs.size(); at += kMsgHdrSize) {
    const MsgHdr h = DecodeMsgHdr(std::span<const std::uint8_t, kMsgHdrSize>(
        hdrs.data() + at, kMsgHdrSize));
    if (h.WhoFrom.view() == "CoSysop") ++out[{h.Board, h.WhoTo.str()}];
  }
  return out;
}

// CoSysop's pointer of `board` in lastread.bbs.
std::int16_t Pointer(const BaseBuilder& base, int board) {
  const Bytes b = base.ReadFile("lastread.bbs");
  const std::size_t at = kCoSysopRec * kLastReadRecSize + (board - 1) * 2;
  if (at + 2 > b.size()) return 0;
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

class CompanyTest : public ::testing::Test {
 protected:
  CompanyTest() {
    LayOutSampleBbs(base_);
    base_.CreateBaseFiles();
  }

  std::vector<std::string> Args(const std::string& board) {
    return {"/D", base_.Dir(), "/B", board};
  }
  std::string Log() const {
    if (!cwd_.Exists("KIVRAN.LOG")) return "<no log>";
    const Bytes b = cwd_.ReadFile("KIVRAN.LOG");
    return std::string(b.begin(), b.end());
  }
  // The road of one message: 1234 from Joe Bloggs to Sysop on board 5,
  // CoSysop's pointer at 1230.
  void AddOneToAnswer() {
    base_.AddMessage({.num = 1230,
                      .board = kEchoBoard,
                      .from = "Ann",
                      .to = "All",
                      .subject = "Hello"});
    base_.AddMessage({.num = 1234,
                      .board = kEchoBoard,
                      .from = "Joe Bloggs",
                      .to = "Sysop",
                      .subject = "Question",
                      .date = "12-20-26",
                      .text = "Can you help?\r\n"});
    base_.SetLastRead(kCoSysopRec, kEchoBoard, 1230);
    cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
  }

  BaseBuilder base_;
  BaseBuilder cwd_;
};

// Two runs started together, on one board and on two boards with the same
// sender, again and again: every message is answered exactly once, and no
// pointer is ever moved back (a run after them finds nothing to answer).
TEST(CompanyLoopTest, TwoRunsAtOnceAnswerEachMessageOnce) {
  constexpr int kTries = 5;
  constexpr int kPerBoard = 120;
  int duplicates = 0;
  int handled_by_another = 0;
  for (int t = 0; t < kTries; ++t) {
    for (const bool same_board : {true, false}) {
      SCOPED_TRACE(std::string(same_board ? "one board" : "two boards") +
                   ", try " + std::to_string(t + 1));
      BaseBuilder base;
      BaseBuilder cwd;
      LayOutSampleBbs(base);
      base.CreateBaseFiles();
      // Boards 1 and 7 are local: no outbound list, no origin line.
      const std::vector<int> boards =
          same_board ? std::vector<int>{7, 7} : std::vector<int>{1, 7};
      std::map<int, std::int16_t> last;
      std::int16_t num = 0;
      // Each board's first message (the lowest, where an unset pointer
      // starts) is to All.
      for (int board : {1, 7}) {
        base.AddMessage({.num = ++num,
                         .board = static_cast<std::uint8_t>(board),
                         .to = "All"});
      }
      for (int k = 0; k < kPerBoard; ++k) {
        for (int board : {1, 7}) {
          if (same_board && board == 1) continue;
          base.AddMessage({.num = ++num,
                           .board = static_cast<std::uint8_t>(board),
                           .from = "Writer " + std::to_string(k),
                           .to = "Sysop",
                           .subject = "Hello"});
          last[board] = num;
        }
      }
      cwd.WriteTextFile("KIVRAN1.Txt", kTemplate);
      cwd.WriteTextFile("KIVRAN7.Txt", kTemplate);
      auto args = [&](int board) {
        return std::vector<std::string>{"/D", base.Dir(), "/B",
                                        std::to_string(board)};
      };
      // The base lock is held until both runs have opened the base, so
      // that each pair overlaps for sure.
      RangeLockHolder holder(base.Path("msginfo.bbs"), kBaseLockStart,
                             kBaseLockLength, RangeLockHolder::Kind::kOfd);
      ASSERT_TRUE(holder.Held());
      KivranProcess a(cwd.Dir(), args(boards[0]), KivranProcess::Stdout::kPipe,
                      0, /*capture_errors=*/true);
      KivranProcess b(cwd.Dir(), args(boards[1]), KivranProcess::Stdout::kPipe,
                      0, /*capture_errors=*/true);
      ASSERT_TRUE(a.ReadUntil("KIVRan`s Last Read Msg on Board")) << a.Output();
      ASSERT_TRUE(b.ReadUntil("KIVRan`s Last Read Msg on Board")) << b.Output();
      holder.Release();
      EXPECT_EQ(a.WaitAtMost(60000), 0) << a.Output();
      EXPECT_EQ(b.WaitAtMost(60000), 0) << b.Output();
      handled_by_another += static_cast<int>(
          Count(a.Output() + b.Output(), "Already handled by another run\r\n"));
      for (int board : {1, 7}) {
        if (!last.contains(board)) continue;
        EXPECT_EQ(Pointer(base, board), last[board]) << "board " << board;
      }
      const auto after_pair = Replies(base);
      // Run once more, each board: nothing is left to answer.
      for (int board : {1, 7}) {
        if (!last.contains(board)) continue;
        EXPECT_EQ(RunKivranProcess(cwd.Dir(), args(board)).exit_code, 0);
        EXPECT_EQ(Pointer(base, board), last[board]) << "board " << board;
      }
      const auto replies = Replies(base);
      EXPECT_EQ(replies, after_pair);
      int answered = 0;
      for (const auto& [who, n] : replies) {
        answered += 1;
        duplicates += n - 1;
        EXPECT_EQ(n, 1) << "board " << who.first << ", " << who.second;
      }
      EXPECT_EQ(answered, kPerBoard * (same_board ? 1 : 2));
    }
  }
  std::cout << "[ figures  ] " << 2 * kTries << " pairs of runs at once, "
            << duplicates << " duplicate replies, " << handled_by_another
            << " messages handled by the other run\n";
  EXPECT_EQ(duplicates, 0);
}

// Two runs starting while there is no KIVRAN.LOG: both make or open it,
// neither stops.
TEST(CompanyLoopTest, TwoRunsStartingWithoutALogNeverStop) {
  for (int t = 0; t < 20; ++t) {
    SCOPED_TRACE("try " + std::to_string(t + 1));
    BaseBuilder base;
    BaseBuilder cwd;
    LayOutSampleBbs(base);
    base.CreateBaseFiles();
    KivranProcess a(cwd.Dir(), {"/D", base.Dir(), "/B", "1"});
    KivranProcess b(cwd.Dir(), {"/D", base.Dir(), "/B", "7"});
    EXPECT_EQ(a.WaitAtMost(60000), 0) << a.Output();
    EXPECT_EQ(b.WaitAtMost(60000), 0) << b.Output();
    const Bytes log = cwd.ReadFile("KIVRAN.LOG");
    const std::string text(log.begin(), log.end());
    EXPECT_EQ(Count(text, "12-24-26\r\n"), 2U) << text;
  }
}

// The run waits at its post for a program holding the base lock; meanwhile
// another run answers the message and moves the pointer past it. The run
// posts nothing and says so, as /R says a sender was answered before.
TEST_F(CompanyTest, AMessageAnsweredByAnotherRunMeanwhileIsSaidAndNotPosted) {
  AddOneToAnswer();
  RangeLockHolder other(base_.Path("msginfo.bbs"), kBaseLockStart,
                        kBaseLockLength, RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  KivranProcess p(cwd_.Dir(), Args("5"), KivranProcess::Stdout::kPipe, 0,
                  /*capture_errors=*/true);
  ASSERT_TRUE(p.ReadErrorsUntil(kWaitLine)) << p.Errors();
  // The other run's pointer, stored while this one waits.
  base_.SetLastRead(kCoSysopRec, kEchoBoard, 1234);
  FileSnapshot before = base_.Snapshot();
  before.erase("mbunlock.now");
  other.Release();
  EXPECT_EQ(p.WaitAtMost(kAtOnceMs), 0);
  EXPECT_EQ(p.Output(), Banner() +
                            "KIVRan`s Last Read Msg on Board 5 Was 1230\r\n"
                            "Responding to Joe Bloggs\r\n"
                            "Already handled by another run\r\n"
                            "Updateing  KIVRan.Log\r\n"
                            "Last Msg checked by KIVRan was 1234\r\n");
  EXPECT_EQ(p.Errors(), kWaitLine);
  EXPECT_EQ(Log(), StartLog("5") +
                       "Bd 5 12-20-26 Joe Bloggs  Question\r\n"
                       "Already handled by another run\r\n");
  // Nothing posted, and the pointer stays where the other run put it.
  FileSnapshot after = base_.Snapshot();
  after.erase("mbunlock.now");
  EXPECT_EQ(after, before);
}

// A run alone stores CoSysop's whole record as before: its own board's
// pointer, and another board's pointer above that board's highest message
// lowered to it.
TEST_F(CompanyTest, ALoneRunStoresTheRecordAsBefore) {
  AddOneToAnswer();
  base_.AddMessage({.num = 1240, .board = 3, .from = "Bob", .to = "All"});
  base_.SetLastRead(kCoSysopRec, 3, 5000);
  base_.SetLastRead(kCoSysopRec, 7, 17);
  KivranResult r = RunKivranProcess(cwd_.Dir(), Args("5"));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  Bytes expected(2 * kLastReadRecSize, 0);
  auto put = [&](int board, std::int16_t v) {
    const std::size_t at = kCoSysopRec * kLastReadRecSize + (board - 1) * 2;
    expected[at] = static_cast<std::uint8_t>(v & 0xFF);
    expected[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  put(3, 1240);  // lowered to the board's highest
  put(5, 1234);  // the answered message
  put(7, 0);     // a board without messages: its lowest and highest are 0
  EXPECT_EQ(base_.ReadFile("lastread.bbs"), expected);
}

// Files that are not files: the template as a FIFO, a link to /dev/zero, a
// socket or a directory stops the run at once with exit 5 and the file
// named; a FIFO for a base file stops it at the open.
TEST_F(CompanyTest, FilesThatAreNotFilesStopTheRunAtOnce) {
  AddOneToAnswer();
  const std::string tpl = cwd_.Path("KIVRAN5.Txt");
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"FIFO",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero",
       [](const std::string& p) {
         std::filesystem::create_symlink("/dev/zero", p);
       }},
      {"socket",
       [](const std::string& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         struct sockaddr_un addr {};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(
             ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr),
             0);
         ::close(fd);
       }},
      {"directory",
       [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tpl);
    (void)std::filesystem::remove(cwd_.Path("KIVRAN.LOG"));
    c.make(tpl);
    const FileSnapshot before = base_.Snapshot();
    KivranProcess p(cwd_.Dir(), Args("5"));
    EXPECT_EQ(p.WaitAtMost(kAtOnceMs), 5);
    EXPECT_EQ(p.Output(),
              Banner() + "KIVRan`s Last Read Msg on Board 5 Was 1230\r\n" +
                  "Responding to Joe Bloggs\r\n" +
                  "Error: Cannot read the template KIVRAN5.Txt, result 5\r\n");
    EXPECT_EQ(base_.Snapshot(), before);
  }

  std::filesystem::remove_all(tpl);
  cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
  std::filesystem::remove(base_.Path("msgtoidx.bbs"));
  ASSERT_EQ(::mkfifo(base_.Path("msgtoidx.bbs").c_str(), 0600), 0);
  KivranProcess p(cwd_.Dir(), Args("5"));
  EXPECT_EQ(p.WaitAtMost(kAtOnceMs), 4);
  EXPECT_EQ(p.Output(), Banner() +
                            "Error: Cannot open the message base, result 5 "
                            "(access denied: msgtoidx.bbs in " +
                            base_.Dir() + "/)\r\n");
}

// A template line of a million characters is read up to its 255th and cut
// to 70 as any line; a ^Z in the part skipped still ends the file.
TEST_F(CompanyTest, ATemplateLineIsReadUpTo255Characters) {
  AddOneToAnswer();
  std::string line(1'000'000, 'a');
  line.replace(255, 1, "\x1a");  // in the skipped part: still the file's end
  cwd_.WriteTextFile("KIVRAN5.Txt", "First\r\n" + line + "\r\nNever\r\n");
  KivranResult r = RunKivranProcess(cwd_.Dir(), Args("5"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const Bytes txt = base_.ReadFile("msgtxt.bbs");
  const std::string text(txt.begin(), txt.end());
  EXPECT_NE(text.find("First\r\n" + std::string(70, 'a') + "\r\n\r\n---"),
            std::string::npos);
  EXPECT_EQ(text.find("Never"), std::string::npos);
}

// SIGTERM reaches a run whatever it is blocked in: a console that nothing
// reads, or a wait for a base lock another program holds. It stops with 255
// within moments, says why on standard error and in the log, and leaves the
// base closed, unlocked and without a journal.
TEST_F(CompanyTest, SigtermStopsABlockedRunAtOnce) {
  AddOneToAnswer();
  for (const bool full_pipe : {true, false}) {
    SCOPED_TRACE(full_pipe ? "console full" : "base lock held");
    (void)std::filesystem::remove(cwd_.Path("KIVRAN.LOG"));
    std::optional<RangeLockHolder> other;
    if (!full_pipe) {
      other.emplace(base_.Path("msginfo.bbs"), kBaseLockStart, kBaseLockLength,
                    RangeLockHolder::Kind::kOfd);
      ASSERT_TRUE(other->Held());
    }
    const FileSnapshot before = base_.Snapshot();
    KivranProcess p(
        cwd_.Dir(), Args("5"),
        full_pipe ? KivranProcess::Stdout::kFull : KivranProcess::Stdout::kPipe,
        0, /*capture_errors=*/true);
    if (full_pipe) {
      ASSERT_TRUE(p.WaitUntilBlockedInWrite(kAtOnceMs));
    } else {
      ASSERT_TRUE(p.ReadErrorsUntil(kWaitLine)) << p.Errors();
    }
    p.Terminate(SIGTERM);
    EXPECT_EQ(p.WaitAtMost(kAtOnceMs), 255);
    if (full_pipe) {
      EXPECT_EQ(p.Errors(), "kivran: stopped by SIGTERM\n");
      // The banner was the write cut short: the log has only its own line.
      EXPECT_EQ(Log(), "<no log>");
    } else {
      EXPECT_EQ(p.Errors(), kWaitLine + "kivran: stopped by SIGTERM\n");
      EXPECT_EQ(Log(), StartLog("5") + "Stopped by SIGTERM\r\n");
      other->Release();
    }
    FileSnapshot after = base_.Snapshot();
    after.erase("mbunlock.now");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(base_.Exists("KIVRAN.JNL"));
    RangeLockHolder next(base_.Path("msginfo.bbs"), kBaseLockStart,
                         kBaseLockLength, RangeLockHolder::Kind::kOfd);
    EXPECT_TRUE(next.Held());
  }
}

// The files are checked by the name DOS finds: a base file renamed to
// another case of its name while the run waits is still the base; a twin
// that appears beside one stops the post with both names.
TEST_F(CompanyTest, TheBaseIsCheckedByItsDosName) {
  for (const bool twin : {false, true}) {
    SCOPED_TRACE(twin ? "a twin appears" : "renamed to upper case");
    BaseBuilder base;
    LayOutSampleBbs(base);
    base.CreateBaseFiles();
    base.AddMessage({.num = 1230, .board = kEchoBoard, .to = "All"});
    base.AddMessage({.num = 1234,
                     .board = kEchoBoard,
                     .from = "Joe Bloggs",
                     .to = "Sysop",
                     .subject = "Question",
                     .date = "12-20-26"});
    cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
    (void)std::filesystem::remove(cwd_.Path("KIVRAN.LOG"));
    RangeLockHolder other(base.Path("msginfo.bbs"), kBaseLockStart,
                          kBaseLockLength, RangeLockHolder::Kind::kOfd);
    ASSERT_TRUE(other.Held());
    KivranProcess p(cwd_.Dir(), {"/D", base.Dir(), "/B", "5"},
                    KivranProcess::Stdout::kPipe, 0, /*capture_errors=*/true);
    ASSERT_TRUE(p.ReadErrorsUntil(kWaitLine)) << p.Errors();
    if (twin) {
      std::filesystem::copy_file(base.Path("msgidx.bbs"),
                                 base.Dir() + "/MSGIDX.BBS");
    } else {
      std::filesystem::rename(base.Path("msghdr.bbs"),
                              base.Dir() + "/MSGHDR.BBS");
    }
    other.Release();
    const int code = p.WaitAtMost(kAtOnceMs);
    if (twin) {
      EXPECT_EQ(code, 1);
      const std::string cause =
          "checking MSGIDX.BBS and msgidx.bbs in " + base.Dir() +
          "/: two files of one name to DOS: access denied (5)";
      EXPECT_NE(p.Output().find("Error: " + cause + "\r\n"), std::string::npos)
          << p.Output();
      EXPECT_EQ(base.ReadFile("msgidx.bbs").size(), 2 * kMsgIdxSize);
    } else {
      EXPECT_EQ(code, 0) << p.Output();
      EXPECT_EQ(base.ReadFile("MSGHDR.BBS").size(), 3 * kMsgHdrSize);
      EXPECT_EQ(base.ReadFile("msgidx.bbs").size(), 3 * kMsgIdxSize);
    }
  }
}

// A ^Z in a subject goes into the log as a blank: the next run's append
// keeps the whole line.
TEST_F(CompanyTest, AControlZInALoggedLineIsABlank) {
  base_.AddMessage({.num = 1230, .board = kEchoBoard, .to = "All"});
  base_.AddMessage({.num = 1234,
                    .board = kEchoBoard,
                    .from = "Joe Bloggs",
                    .to = "Sysop",
                    .subject = "ctl\x1az",
                    .date = "12-20-26"});
  cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
  ASSERT_EQ(RunKivranProcess(cwd_.Dir(), Args("5")).exit_code, 0);
  ASSERT_EQ(RunKivranProcess(cwd_.Dir(), Args("5")).exit_code, 0);
  EXPECT_EQ(Log(), StartLog("5") + "Bd 5 12-20-26 Joe Bloggs  ctl z\r\n" +
                       StartLog("5"));
}

}  // namespace
}  // namespace kivran

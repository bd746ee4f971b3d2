// Whole runs of kivran whose replies after the first of a holding are
// written as groups. Where the room checks end a group, and with links and
// serials, a run is set against one on the same base in which every reply
// is posted alone (the clock moved on 250 ms at each write, so that each
// holding is due at the next reply): the console, the log and every byte of
// every base file must be the same. Then what a group meets on its way: a
// failing write, the heap running out, a longer KIVRAN.JNL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_state.h"
#include "msgbase/journal.h"
#include "msgbase/open_base.h"
#include "msgbase/records.h"
#include "msgbase/reply_links.h"
#include "responder/run.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/program_state.h"
#include "testing/sample_bbs.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kNoRoom =
    "Error: Problem responding to previous message \r\n"
    "Error: the message base has no room for another message (-4)\r\n";

// What a run left: its exit code, console, log and base files.
struct Outcome {
  int code = -1;
  std::string console;
  std::string log;
  FileSnapshot files;
  int groups = 0;  // journals of more than one post stored
};

// The names of the files that differ between two snapshots.
std::string Differing(const FileSnapshot& a, const FileSnapshot& b) {
  std::string names;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) names += name + " ";
  }
  for (const auto& [name, bytes] : b) {
    if (!a.contains(name)) names += name + " ";
  }
  return names;
}

// The number of replies in the base to messages from `from`.
int RepliesTo(const BaseBuilder& base, std::string_view from) {
  int n = 0;
  for (std::size_t pos = 0; pos < base.ReadIndex().size(); ++pos) {
    if (base.ReadHeader(static_cast<int>(pos)).WhoTo.view() == from) ++n;
  }
  return n;
}

// Whether `write` stores the journal of a group of several replies.
bool StoresAGroupsJournal(std::span<const std::uint8_t> write) {
  Journal j;
  return DecodeJournal(Bytes(write.begin(), write.end()), &j) ==
             JournalRead::kWhole &&
         j.Posts > 1;
}

// A hook for Run: from the store of the first group's journal on, every
// write fails; `then` runs at that moment, and *failed says it came.
std::function<void(FakeHost&, FileOp)> FailFromTheFirstGroup(
    bool* failed, const std::function<void(FakeHost&)>& then) {
  return [failed, then](FakeHost& host, FileOp op) {
    if (op != FileOp::kWrite || *failed ||
        !StoresAGroupsJournal(host.PendingWrite())) {
      return;
    }
    *failed = true;
    host.FailNth(FileOp::kWrite, 0, kDosWriteShort);
    then(host);
  };
}

class GroupTest : public ::testing::Test {
 protected:
  ~GroupTest() override {
    std::filesystem::current_path(old_cwd_);
    ResetProgramState();
  }

  // kivran /D <base> /B <board> `words` on `base`, its template "Thanks."
  // (or `template_text`); `alone`: every reply posted alone. `hook` (when
  // set) sees each file operation, `on_console` each console write.
  Outcome Run(BaseBuilder& base, std::uint8_t board,
              const std::vector<std::string>& words, bool alone,
              const std::function<void(FakeHost&, FileOp)>& hook = {},
              const std::function<void(std::string_view)>& on_console = {}) {
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN" + std::to_string(board) + ".Txt",
                      template_text_);
    std::filesystem::current_path(cwd.Dir());
    Outcome out;
    {
      ScopedFakeHost host;
      host->OnFileOp([&](FileOp op, int) {
        if (op == FileOp::kWrite) {
          if (StoresAGroupsJournal(host->PendingWrite())) ++out.groups;
          if (alone) host->SetMonotonicMs(host->MonotonicMs() + 250);
        }
        if (hook) hook(*host, op);
      });
      if (on_console) host->OnConsole(on_console);
      const std::string dir = base.Dir();
      const std::string b = std::to_string(board);
      std::vector<const char*> argv = {"kivran", "/D", dir.c_str(), "/B",
                                       b.c_str()};
      for (const std::string& w : words) argv.push_back(w.c_str());
      out.code = StopCode([&] {
                   KivranMain(static_cast<int>(argv.size()), argv.data());
                 }).value_or(-1);
      out.console = host->Console();
      ResetProgramState();
    }
    std::filesystem::current_path(old_cwd_);
    if (cwd.Exists("KIVRAN.LOG")) {
      const Bytes log = cwd.ReadFile("KIVRAN.LOG");
      out.log.assign(log.begin(), log.end());
    }
    out.files = base.Snapshot();
    return out;
  }

  // The same run on `base` and on a copy of it, both laid out by `lay_out`:
  // grouped on `base`, alone on the copy; each must leave what the other
  // does. The grouped one.
  Outcome RunBothWays(BaseBuilder& base,
                      const std::function<void(BaseBuilder&)>& lay_out,
                      std::uint8_t board,
                      const std::vector<std::string>& words = {},
                      bool check = true) {
    BaseBuilder alone_base;
    lay_out(base);
    lay_out(alone_base);
    Outcome grouped = Run(base, board, words, false);
    const Outcome alone = Run(alone_base, board, words, true);
    EXPECT_EQ(alone.groups, 0);
    EXPECT_EQ(grouped.code, alone.code);
    EXPECT_EQ(grouped.console, alone.console);
    EXPECT_EQ(grouped.log, alone.log);
    EXPECT_TRUE(grouped.files == alone.files)
        << "differ: " << Differing(grouped.files, alone.files);
    if (check) {
      SetDataPath(base.Dir());
      for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
      ResetProgramState();
    }
    return grouped;
  }

  std::string template_text_ = "Thanks.\r\n";
  std::filesystem::path old_cwd_ = std::filesystem::current_path();
};

// Messages to Sysop on `board` from each of `from`, numbered from `first`
// on, after CoSysop's pointer (first - 1), each from its own node.
void LayOutToAnswer(BaseBuilder& base, std::uint8_t board, std::int16_t first,
                    const std::vector<std::string>& from) {
  LayOutSampleBbs(base);
  base.AddMessage({.num = static_cast<std::int16_t>(first - 1),
                   .board = board,
                   .from = "Ann",
                   .to = "All"});
  std::int16_t num = first;
  for (const std::string& f : from) {
    base.AddMessage({.num = num++,
                     .board = board,
                     .from = f,
                     .to = "Sysop",
                     .subject = "From " + f,
                     .text = "Hello from " + f + "\r\n",
                     .orig_zone = 2,
                     .orig_net = 250,
                     .orig_node = static_cast<std::int16_t>(num + 1)});
  }
  base.SetLastRead(kSampleCoSysopRec, board,
                   static_cast<std::int16_t>(first - 1));
}

const std::vector<std::string> kFour = {"Amy", "Bob", "Cid", "Dee"};

// HighMsg close to 32,767: the first reply of the holding is posted alone,
// the next ones join a group until the reply that would not fit; the group
// is written, that reply is refused alone as without groups (exit 1, the
// fixed line, the "no room" cause), what went before stays posted, and the
// next run answers none of them again.
TEST_F(GroupTest, AGroupEndsBeforeTheReplyThatWouldPassHighMsg) {
  struct Case {
    std::int16_t first;  // the first message to answer; HighMsg first + 3
    int posted;          // replies that fit below 32,768
    int groups;          // groups of more than one reply
  };
  // 32,763: the last reply is 32,767; 32,764: a group of two, then Dee's
  // reply refused; 32,765: a group of one; 32,766: the first reply fits
  // alone, the second is refused.
  for (const Case c : {Case{32760, 4, 1}, Case{32761, 3, 1}, Case{32762, 2, 0},
                       Case{32763, 1, 0}}) {
    SCOPED_TRACE(c.first);
    const bool fits = c.posted == 4;
    BaseBuilder base;
    const Outcome grouped = RunBothWays(
        base,
        [&](BaseBuilder& b) {
          LayOutToAnswer(b, kSampleEchoBoard, c.first, kFour);
        },
        kSampleEchoBoard);
    EXPECT_EQ(grouped.groups, c.groups);
    EXPECT_EQ(grouped.code, fits ? 0 : 1);
    if (!fits) {
      const std::string refused = "Responding to " +
                                  kFour[static_cast<std::size_t>(c.posted)] +
                                  "\r\n" + kNoRoom;
      EXPECT_TRUE(grouped.console.ends_with(refused)) << grouped.console;
    }
    // A second run on the same base answers none of them again.
    const Outcome again = Run(base, kSampleEchoBoard, {}, false);
    EXPECT_EQ(again.code, fits ? 0 : 1);
    for (std::size_t k = 0; k < kFour.size(); ++k) {
      EXPECT_EQ(RepliesTo(base, kFour[k]),
                static_cast<int>(k) < c.posted ? 1 : 0)
          << kFour[k];
    }
    EXPECT_EQ(base.ReadLastRead(kSampleCoSysopRec)[kSampleEchoBoard - 1],
              c.first + c.posted - 1);
    EXPECT_FALSE(base.Exists("KIVRAN.JNL"));
  }
}

// An outbound list with no room left for all the replies: the group ends
// before the reply whose entry would pass the list's bound, which is then
// refused alone as without groups.
TEST_F(GroupTest, AGroupEndsBeforeTheReplyThatWouldOverfillTheList) {
  struct Case {
    std::size_t entries;  // echomail.bbs before the run
    int posted;
    int groups;
  };
  for (const Case c : {Case{kMailListMaxEntries - 4, 4, 1},
                       Case{kMailListMaxEntries - 3, 3, 1},
                       Case{kMailListMaxEntries - 1, 1, 0}}) {
    SCOPED_TRACE(c.entries);
    const bool fits = c.posted == 4;
    BaseBuilder base;
    // Entries of no position a reply takes.
    MailList full;
    for (std::size_t k = 0; k < c.entries; ++k) {
      full.push_back(static_cast<std::int16_t>(-1 - static_cast<int>(k)));
    }
    const Outcome grouped = RunBothWays(
        base,
        [&](BaseBuilder& b) {
          LayOutToAnswer(b, kSampleEchoBoard, 1234, kFour);
          b.SetMailList(kEchomailList, full);
        },
        kSampleEchoBoard, {}, /*check=*/false);
    EXPECT_EQ(grouped.groups, c.groups);
    EXPECT_EQ(grouped.code, fits ? 0 : 1);
    if (!fits) {
      EXPECT_TRUE(grouped.console.ends_with(
          "Responding to " + kFour[static_cast<std::size_t>(c.posted)] +
          "\r\n" + kNoRoom))
          << grouped.console;
    }
    for (std::size_t k = 0; k < kFour.size(); ++k) {
      EXPECT_EQ(RepliesTo(base, kFour[k]),
                static_cast<int>(k) < c.posted ? 1 : 0)
          << kFour[k];
    }
    EXPECT_EQ(
        DecodeMailList(base.ReadFile("echomail.bbs")).size(),
        std::min(kMailListMaxEntries, c.entries + static_cast<std::size_t>(4)));
  }
}

// Netmail with /L: each reply of a group links the header it answers and
// takes the next serial of KIVRAN.SEQ over the one before, with or without
// the file there at the start, as when each is posted alone.
TEST_F(GroupTest, LinkedNetmailRepliesOfAGroupChainTheirLinksAndSerials) {
  for (bool seq_before : {false, true}) {
    SCOPED_TRACE(seq_before);
    BaseBuilder base;
    const Outcome grouped =
        RunBothWays(base,
                    [&](BaseBuilder& b) {
                      LayOutToAnswer(b, kSampleNetBoard, 1234, kFour);
                      if (seq_before)
                        b.WriteTextFile("KIVRAN.SEQ", "5a5a5a5a\r\nmore");
                    },
                    kSampleNetBoard, {"/L"});
    EXPECT_EQ(grouped.groups, 1);
    EXPECT_EQ(grouped.code, 0);
    EXPECT_EQ(DecodeMailList(base.ReadFile("netmail.bbs")).size(), 4u);
    EXPECT_EQ(base.ReadFile("KIVRAN.SEQ").size(), 10u);
  }
}

// A message from Sysop to Sysop answered in a group: its reply, to Sysop,
// is handed out by the scan while it is held; the group is written first,
// and the reply's header read from the files, as without groups.
TEST_F(GroupTest, AReplyOfTheHeldGroupFoundByTheScanIsReadFromTheFiles) {
  BaseBuilder base;
  const Outcome grouped = RunBothWays(
      base,
      [&](BaseBuilder& b) {
        LayOutToAnswer(b, kSampleEchoBoard, 1234, {"Amy", "Sysop", "Cid"});
        // The board's last message is to another: the scan goes on past
        // Cid's message and finds the run's own replies.
        b.AddMessage({.num = 1237,
                      .board = kSampleEchoBoard,
                      .from = "Eve",
                      .to = "All"});
      },
      kSampleEchoBoard);
  EXPECT_EQ(grouped.groups, 1);
  EXPECT_EQ(grouped.code, 0);
  EXPECT_NE(grouped.console.find("Responding to CoSysop\r\n"
                                 "Updateing  KIVRan.Log\r\n"),
            std::string::npos)
      << grouped.console;
}

// A group written because its journal grew to its bound fails, and the
// first of its replies fails again when posted alone: the run stops there
// (exit 1) as a run without groups stops at that reply, and the reply that
// came next is not posted, so that no message is passed over. The next run
// answers each of the rest once.
TEST_F(GroupTest, AGroupWhoseRepliesFailAgainAloneStopsTheRunAtTheFirst) {
  // Long replies: a group reaches its bound of journal within the run.
  template_text_.clear();
  for (int k = 0; k < 30; ++k) template_text_ += std::string(70, 'x') + "\r\n";
  std::vector<std::string> senders(60);
  for (std::size_t k = 0; k < senders.size(); ++k) {
    senders[k] = "Sender " + std::to_string(k);
  }
  BaseBuilder base;
  LayOutToAnswer(base, kSampleEchoBoard, 1000, senders);
  bool failed = false;
  const Outcome run =
      Run(base, kSampleEchoBoard, {}, false, [&](FakeHost& host, FileOp op) {
        if (op != FileOp::kWrite || failed) return;
        Journal j;
        const std::span<const std::uint8_t> w = host.PendingWrite();
        if (DecodeJournal(Bytes(w.begin(), w.end()), &j) !=
                JournalRead::kWhole ||
            j.Posts < 2) {
          return;
        }
        failed = true;
        // The group's journal, then the journal of its first reply alone.
        host.FailNth(FileOp::kWrite, 0, kDosWriteShort);
        host.FailNth(FileOp::kWrite, 1, kDosWriteShort);
      });
  ASSERT_TRUE(failed);
  EXPECT_EQ(run.code, 1);
  const std::string stop =
      "Responding to Sender 1\r\n"
      "Error: Problem responding to previous message \r\n";
  EXPECT_NE(run.console.find(stop), std::string::npos) << run.console;
  EXPECT_EQ(run.console.find("Responding to Sender 2"), std::string::npos)
      << run.console;
  EXPECT_EQ(base.ReadIndex().size(), senders.size() + 2);
  EXPECT_EQ(base.ReadLastRead(kSampleCoSysopRec)[kSampleEchoBoard - 1], 1000);
  EXPECT_FALSE(base.Exists("KIVRAN.JNL"));

  const Outcome next = Run(base, kSampleEchoBoard, {}, false);
  EXPECT_EQ(next.code, 0);
  for (const std::string& from : senders) {
    EXPECT_EQ(RepliesTo(base, from), 1) << from;
  }
}

// KIVRAN.JNL longer than a group's journal, as another run of the base
// leaves it while it is open (emptied by zeros, or only at its start with
// older bytes after), found when the lock is taken for the first reply:
// that reply and then the group write their journals over it from the
// start, nothing of the older bytes shows after their end, each empties it
// with zeros over all it held, the close removes it, and the next run finds
// no journal.
TEST_F(GroupTest, AGroupAfterALongerJournalWritesItFromTheStartAndZerosIt) {
  constexpr std::size_t kLonger = 20000;
  for (std::uint8_t older : {0x00, 0x5a}) {
    SCOPED_TRACE(static_cast<int>(older));
    Bytes longer(kLonger, older);
    std::fill(longer.begin(), longer.begin() + 16, 0);
    // Left after the open, before the first reply takes the lock.
    auto leave_it = [&](BaseBuilder& base) {
      return [&base, &longer, left = false](std::string_view bytes) mutable {
        if (!left && bytes.find("Responding to Amy") != std::string::npos) {
          base.WriteFile("KIVRAN.JNL", longer);
          left = true;
        }
      };
    };
    auto group_journal = [](FakeHost& host, Journal* j) {
      const std::span<const std::uint8_t> w = host.PendingWrite();
      return DecodeJournal(Bytes(w.begin(), w.end()), j) ==
                 JournalRead::kWhole &&
             j->Posts > 1;
    };
    {
      // Killed at the group's first base write: its journal is whole at
      // the start of the file, zeros after it.
      BaseBuilder base;
      LayOutToAnswer(base, kSampleEchoBoard, 1234, kFour);
      ASSERT_EQ(RunInForkedChild([&] {
                  (void)Run(
                      base, kSampleEchoBoard, {}, false,
                      [&](FakeHost& host, FileOp op) {
                        Journal j;
                        if (op == FileOp::kWrite && group_journal(host, &j)) {
                          host.DieAtNth(FileOp::kWrite, 1);
                        }
                      },
                      leave_it(base));
                }),
                FakeHost::kDiedExitCode);
      const Bytes jnl = base.ReadFile("KIVRAN.JNL");
      ASSERT_EQ(jnl.size(), kLonger);
      Journal j;
      ASSERT_EQ(DecodeJournal(jnl, &j), JournalRead::kWhole);
      EXPECT_EQ(j.Posts, 3);
      const Bytes whole = EncodeJournal(j);
      ASSERT_LT(whole.size(), kLonger);
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), jnl.begin()));
      EXPECT_TRUE(
          std::all_of(jnl.begin() + static_cast<std::ptrdiff_t>(whole.size()),
                      jnl.end(), [](std::uint8_t b) { return b == 0; }));
      // The next run takes the group back and answers each message once.
      const Outcome next = Run(base, kSampleEchoBoard, {}, false);
      EXPECT_EQ(next.code, 0);
      EXPECT_NE(next.console.find(
                    "A post that did not end was taken back from KIVRAN.JNL"),
                std::string::npos)
          << next.console;
      for (const std::string& from : kFour) {
        EXPECT_EQ(RepliesTo(base, from), 1) << from;
      }
      EXPECT_FALSE(base.Exists("KIVRAN.JNL"));
    }
    // A whole run: the file holds zeros over all its length when the close
    // removes it.
    BaseBuilder base;
    LayOutToAnswer(base, kSampleEchoBoard, 1234, kFour);
    int groups = 0;
    Bytes at_close;
    const Outcome run = Run(
        base, kSampleEchoBoard, {}, false,
        [&](FakeHost& host, FileOp op) {
          Journal j;
          if (op == FileOp::kWrite && group_journal(host, &j)) ++groups;
          if (op == FileOp::kRemove && base.Exists("KIVRAN.JNL")) {
            at_close = base.ReadFile("KIVRAN.JNL");
          }
        },
        leave_it(base));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(groups, 1);
    EXPECT_EQ(at_close, Bytes(kLonger, 0));
    EXPECT_FALSE(base.Exists("KIVRAN.JNL"));
    for (const std::string& from : kFour) {
      EXPECT_EQ(RepliesTo(base, from), 1) << from;
    }
    // The next run finds no journal: nothing to say, nothing to answer.
    const Outcome next = Run(base, kSampleEchoBoard, {}, false);
    EXPECT_EQ(next.code, 0);
    EXPECT_EQ(next.console.find("KIVRAN.JNL"), std::string::npos);
    EXPECT_EQ(next.console.find("Responding"), std::string::npos);
    EXPECT_FALSE(base.Exists("KIVRAN.JNL"));
  }
}

// A group whose write fails while another run answers two of its messages
// (CoSysop's pointer moved past them when the lock was let go): its replies
// posted again one at a time find those answered, and say so each in its
// place ("Already handled by another run" after its "Responding to" line,
// on the console and in the log), as a run without groups says it when the
// other run answered them before its posts.
TEST_F(GroupTest, RepliesOfAFailedGroupAnsweredMeanwhileAreSaidInTheirPlace) {
  const std::vector<std::string> five = {"Amy", "Bob", "Cid", "Dee", "Eve"};
  BaseBuilder grouped_base;
  BaseBuilder alone_base;
  for (BaseBuilder* b : {&grouped_base, &alone_base}) {
    LayOutToAnswer(*b, kSampleEchoBoard, 1234, five);
  }
  // The other run answers Bob's and Cid's messages (1235, 1236): CoSysop's
  // pointer at 1236.
  auto answer_elsewhere = [](BaseBuilder& b) {
    b.SetLastRead(kSampleCoSysopRec, kSampleEchoBoard, 1236);
  };
  bool failed = false;
  const Outcome grouped = Run(grouped_base, kSampleEchoBoard, {}, false,
                              FailFromTheFirstGroup(&failed, [&](FakeHost&) {
                                answer_elsewhere(grouped_base);
                              }));
  ASSERT_TRUE(failed);
  bool moved = false;
  const Outcome alone = Run(
      alone_base, kSampleEchoBoard, {}, true, {}, [&](std::string_view bytes) {
        if (!moved &&
            bytes.find("Responding to Bob") != std::string_view::npos) {
          answer_elsewhere(alone_base);
          moved = true;
        }
      });
  ASSERT_TRUE(moved);
  EXPECT_EQ(grouped.code, 0);
  EXPECT_EQ(grouped.console, alone.console);
  EXPECT_EQ(grouped.log, alone.log);
  EXPECT_TRUE(grouped.files == alone.files)
      << "differ: " << Differing(grouped.files, alone.files);
  EXPECT_NE(grouped.console.find("Responding to Bob\r\n"
                                 "Already handled by another run\r\n"
                                 "Updateing  KIVRan.Log\r\n"
                                 "Responding to Cid\r\n"
                                 "Already handled by another run\r\n"),
            std::string::npos)
      << grouped.console;
  EXPECT_EQ(RepliesTo(grouped_base, "Bob"), 0);
  EXPECT_EQ(RepliesTo(grouped_base, "Cid"), 0);
  EXPECT_EQ(RepliesTo(grouped_base, "Dee"), 1);
}

// A group whose write fails, and a stop signal while its first reply is
// posted again alone (it waits for the base lock another program holds):
// the lines of the replies not posted again are not said, so that the run
// says what a run without groups says when the signal comes while the same
// reply waits for the lock.
TEST_F(GroupTest, AStopWhileAFailedGroupIsPostedAgainSaysOnlyWhatWasPosted) {
  BaseBuilder grouped_base;
  BaseBuilder alone_base;
  for (BaseBuilder* b : {&grouped_base, &alone_base}) {
    LayOutToAnswer(*b, kSampleEchoBoard, 1234, kFour);
  }
  // The next try for the base lock finds it held, and the signal comes.
  auto held_and_stopped = [](FakeHost& host) {
    host.FailNth(FileOp::kLock, 1, kDosAccessDenied);
    host.BreakAtNth(FileOp::kLock, 1);
  };
  bool failed = false;
  const Outcome grouped = Run(grouped_base, kSampleEchoBoard, {}, false,
                              FailFromTheFirstGroup(&failed, held_and_stopped));
  ASSERT_TRUE(failed);
  FakeHost* alone_host = nullptr;
  const Outcome alone = Run(
      alone_base, kSampleEchoBoard, {}, true,
      [&](FakeHost& host, FileOp) { alone_host = &host; },
      [&](std::string_view bytes) {
        if (alone_host != nullptr &&
            bytes.find("Responding to Bob") != std::string_view::npos) {
          held_and_stopped(*alone_host);
          alone_host = nullptr;
        }
      });
  EXPECT_EQ(grouped.code, 255);
  EXPECT_EQ(grouped.code, alone.code);
  EXPECT_EQ(grouped.console, alone.console);
  EXPECT_EQ(grouped.log, alone.log);
  EXPECT_TRUE(grouped.console.ends_with("Responding to Bob\r\n"))
      << grouped.console;
  EXPECT_EQ(RepliesTo(grouped_base, "Amy"), 1);
  EXPECT_EQ(RepliesTo(grouped_base, "Bob"), 0);
  EXPECT_EQ(grouped_base.ReadLastRead(kSampleCoSysopRec)[kSampleEchoBoard - 1],
            1234);
}

// Every reply in `base` is whole with its links: the header it answers
// names it as its first reply.
void ExpectEveryReplyLinked(const BaseBuilder& base) {
  const std::vector<MsgIdx> index = base.ReadIndex();
  for (std::size_t pos = 0; pos < index.size(); ++pos) {
    const MsgHdr reply = base.ReadHeader(static_cast<int>(pos));
    if (reply.WhoFrom.view() != "CoSysop") continue;
    const auto answered = std::find_if(
        index.begin(), index.end(),
        [&](const MsgIdx& e) { return e.MsgNum == ReplyToOf(reply); });
    ASSERT_NE(answered, index.end()) << reply.MsgNum;
    EXPECT_EQ(FirstReplyOf(
                  base.ReadHeader(static_cast<int>(answered - index.begin()))),
              reply.MsgNum)
        << "the reply to " << reply.WhoTo.view();
  }
}

// The heap running out at any read or write of a run of linked replies
// (runtime error 203, the exit handlers write what was held): no reply is
// left half posted, none counts as answered that is not, the base stays
// sound, and the next run answers each message once.
TEST_F(GroupTest, HeapRunningOutAtAnyReadOrWriteLeavesNoHalfReply) {
  for (const FileOp op : {FileOp::kRead, FileOp::kWrite}) {
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(testing::Message()
                   << (op == FileOp::kRead ? "read " : "write ") << n
                   << " throws");
      ASSERT_LE(n, 400);
      BaseBuilder base;
      LayOutToAnswer(base, kSampleEchoBoard, 1234, kFour);
      const Outcome run =
          Run(base, kSampleEchoBoard, {"/L"}, false,
              [&, armed = false](FakeHost& host, FileOp) mutable {
                if (!armed) host.ThrowNth(op, n);
                armed = true;
              });
      if (run.code == 0) break;
      EXPECT_EQ(run.code, 203);
      SetDataPath(base.Dir());
      for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
      ResetProgramState();
      ExpectEveryReplyLinked(base);
      EXPECT_EQ(Run(base, kSampleEchoBoard, {"/L"}, false).code, 0);
      for (const std::string& from : kFour) {
        EXPECT_EQ(RepliesTo(base, from), 1) << from;
      }
      SetDataPath(base.Dir());
      for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
      ResetProgramState();
    }
    EXPECT_GT(n, 20);
  }
}

}  // namespace
}  // namespace kivran

// hmb locks and hmb pointer against real holders of the locks: other
// processes (forked children of the test) that lock the base, write it with
// a lock and without, while hmb looks, watches or holds the lock itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/native_host.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/kivran_process.h"
#include "testing/lock_holder.h"
#include "testing/program_state.h"
#include "testing/temp_dir.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

// Three messages on board 1 (numbers 1 to 3), one on board 2 (number 4);
// users Sam Sysop (record 0) and CoSysop (record 1).
class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of the two calls fixes the record numbers: CoSysop must come second, because an
    // expected text below names record 1 of lastread.bbs.
    b_.AddUser("Sam Sysop");
    co_ = b_.AddUser("CoSysop");
    b_.SetConfig("Test BBS", 2, 2410, 99, 0, "Sam Sysop");
    b_.SetBoardType(2, 0);
    for (std::int16_t n = 1; n <= 4; ++n) {
      b_.AddMessage({.num = n,
                     .board = static_cast<std::uint8_t>(n == 4 ? 2 : 1),
                     .from = "Joe",
                     .to = "Sam Sysop",
                     .subject = "Hi",
                     .text = "Hello\r\n"});
    }
  }
  void TearDown() override { ResetProgramState(); }

  int Locks(int watch, int hold) {
    // Clears both streams so that a test sees the output of the last call alone. The program state
    // is reset after the run because RunLocks leaves the base in use in globals, which a real hmb
    // process would take with it when it ends.
    out_.str("");
    err_.str("");
    int code = RunLocks(
        {.dir = b_.Dir(), .watch_seconds = watch, .hold_seconds = hold}, out_,
        err_);
    ResetProgramState();
    return code;
  }

  int Pointer(const PointerOptions& opt) {
    out_.str("");
    err_.str("");
    int code = RunPointer(opt, out_, err_);
    ResetProgramState();
    return code;
  }

  // Another process writes the base as a BBS adds a message (msgidx.bbs
  // grows by an entry), with the base lock or without; with the lock it
  // keeps holding it until released.
  std::unique_ptr<LockHolder> Writer(bool with_lock) {
    // The caller must keep the returned holder for as long as the lock is wanted.
    const std::string info = b_.Path("msginfo.bbs");
    const std::string idx = b_.Path("msgidx.bbs");
    return std::make_unique<IndexWriterHolder>(info, idx, with_lock);
  }

  BaseBuilder b_;
  int co_ = 0;
  std::ostringstream out_, err_;
};

TEST_F(LocksTest, ShowsEachHolderWithItsKindAndItsProcess) {
  const std::string info = b_.Path("msginfo.bbs");
  const std::string base_lock =
      "the base lock (bytes 406 and 407 of msginfo.bbs in " + b_.Dir() + "/): ";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<LockHolder>()> hold;
    std::string says;  // PID stands for the holder's process id
  };
  // Each case gives a lock and the whole expected output, so a missing line fails as surely as an
  // extra one. A null hold runs without a holder.
  const Case cases[] = {
      {"no lock", nullptr,
       base_lock + "free\nno other locks on the files of the base\n"},
      {"dosemu2's OFD lock",
       [&] {
         return std::make_unique<RangeLockHolder>(info, 406, 2,
                                                  RangeLockHolder::Kind::kOfd);
       },
       base_lock +
           "held, an OFD write lock on bytes 406 to 407, of no process the "
           "kernel names (the lock belongs to an open file)\n"
           "no other locks on the files of the base\n"},
      {"DOSBox-X's POSIX lock",
       [&] {
         // One of the two bytes is enough to count as a holder: 407 with length 1 overlaps the
         // base lock and is shown as bytes 407 to 407, since 407 + 1 - 1 is 407.
         return std::make_unique<RangeLockHolder>(
             info, 407, 1, RangeLockHolder::Kind::kClassic);
       },
       base_lock +
           "held, a POSIX write lock on bytes 407 to 407, of process PID\n"
           "no other locks on the files of the base\n"},
      {"a flock on msghdr.bbs",
       [&] {
         return std::make_unique<FlockHolder>(b_.Path("msghdr.bbs"), true);
       },
       base_lock + "free\nmsghdr.bbs: an exclusive flock, of process PID\n"},
      {"a POSIX lock on msginfo.bbs beside the base lock",
       [&] {
         // Bytes 0 to 9 (0 + 10 - 1) do not reach 406, so the base lock stays free and the lock
         // falls to the second part of the listing, which must not drop it just for being on
         // msginfo.bbs.
         return std::make_unique<RangeLockHolder>(
             info, 0, 10, RangeLockHolder::Kind::kClassic);
       },
       base_lock + "free\nmsginfo.bbs: a POSIX write lock on bytes 0 to 9, of "
                   "process PID\n"},
  };
  // One fake host serves the whole table. It records pauses, which is how the last check of each
  // case shows that a plain look does not wait.
  ScopedFakeHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LockHolder> holder;
    std::string says = c.says;
    if (c.hold) {
      holder = c.hold();
      ASSERT_TRUE(holder->Held());
      // The process id is not known until the holder runs, so the table has a mark of 3 characters
      // that is replaced here. The text for the OFD lock has no mark, because the kernel names no
      // process for it.
      if (std::size_t at = says.find("PID"); at != std::string::npos) {
        says.replace(at, 3, std::to_string(holder->Pid()));
      }
    }
    const FileSnapshot before = b_.Snapshot();
    EXPECT_EQ(Locks(0, 0), kHmbOk) << err_.str();
    EXPECT_EQ(out_.str(), says);
    EXPECT_EQ(b_.Snapshot(), before);  // looked, wrote nothing
    EXPECT_EQ(host->Pauses().size(), 0u);
  }
}

// The watch looks every 5 ms (the fake pause moves the clock on): a post
// under the lock passes, one without it is named.
TEST_F(LocksTest, WatchTellsAChangeUnderTheLockFromOneWithout) {
  for (bool with_lock : {true, false}) {
    SCOPED_TRACE(with_lock ? "under the lock" : "without a lock");
    ScopedFakeHost host;
    std::unique_ptr<LockHolder> writer;
    // Each pause is followed by one look. With the lock, the writer starts in pause 20 and lets go
    // in pause 40, so the 20 looks in between see it held and the first of them sees the change.
    // Without it, the writer is done within the pause.
    host->OnPause([&](int n) {
      if (n == 20) {
        writer = Writer(with_lock);
        ASSERT_EQ(writer->Code(), 0);
        if (!with_lock) writer->Release();
      }
      if (n == 40) writer->Release();
    });
    const int code = Locks(1, 0);
    // One second at 5 ms a pause is 1000 / 5 = 200 looks, an exact number because the clock is the
    // fake one.
    EXPECT_EQ(host->Pauses().size(), 200u);
    const std::string out = out_.str();
    if (with_lock) {
      EXPECT_EQ(code, kHmbOk) << out << err_.str();
      EXPECT_NE(out.find("200 looks; the base lock was held in 20 of them\n"
                         "held by an OFD write lock on bytes 406 to 407"),
                std::string::npos)
          << out;
      // Counted one time although the new entry stays in the index for the rest of the watch,
      // since each look is compared with the one before it.
      EXPECT_NE(out.find("the base changed under the base lock 1 time\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("without a lock"), std::string::npos) << out;
    } else {
      EXPECT_EQ(code, kHmbFailed) << out << err_.str();
      EXPECT_NE(out.find("the base changed without a lock: msgidx.bbs, 1 time "
                         "with no program holding the base lock;"),
                std::string::npos)
          << out;
    }
  }
}

TEST_F(LocksTest, HoldTakesTheLockAndCatchesAWriterThatDoesNotLock) {
  const std::string info = b_.Path("msginfo.bbs");
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "a writer that does not lock" : "nobody writes");
    ScopedFakeHost host;
    int lock_code = -1;
    host->OnPause([&](int n) {
      if (n == 10) {
        // Nobody else gets the lock while hmb holds it.
        RangeLockHolder other(info, 406, 2, RangeLockHolder::Kind::kClassic);
        lock_code = other.Code();
      }
      if (n == 20 && change) {
        // A writer that never asks for the lock is not stopped by it; the hold can do no more than
        // notice the change at its next look.
        std::unique_ptr<LockHolder> writer = Writer(false);
        ASSERT_EQ(writer->Code(), 0);
      }
    });
    const int code = Locks(0, 1);
    EXPECT_NE(lock_code, 0);
    EXPECT_EQ(host->Pauses().size(), 200u);
    // The lock is let go before the verdict is printed, so both outcomes share this beginning.
    const std::string held =
        "hmb holds the base lock of " + b_.Dir() +
        "/ for 1 seconds: post a message in the BBS now\nhmb let go of the "
        "base lock\n";
    if (change) {
      EXPECT_EQ(code, kHmbFailed);
      EXPECT_EQ(out_.str(),
                held +
                    "the base changed while hmb held the lock: the program "
                    "that wrote it does not lock, and kivran cannot share "
                    "it safely\nchanged: msgidx.bbs\n");
    } else {
      EXPECT_EQ(code, kHmbOk);
      EXPECT_EQ(out_.str(),
                held +
                    "the base did not change while hmb held the lock: a "
                    "message posted in the BBS meanwhile waited for the lock "
                    "(or failed), and should appear now\n");
    }
    // Let go at the end.
    RangeLockHolder after(info, 406, 2, RangeLockHolder::Kind::kOfd);
    // The lock must be free again after either outcome, also the one that returns kHmbFailed.
    EXPECT_TRUE(after.Held());
  }
  // A lock another program holds is not waited for: the hold says who.
  ScopedFakeHost host;
  RangeLockHolder other(info, 406, 2, RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  EXPECT_EQ(Locks(0, 1), kHmbFailed);
  EXPECT_EQ(err_.str(),
            "hmb: the base lock is held by another program, an OFD write "
            "lock on bytes 406 to 407, of no process the kernel names (the "
            "lock belongs to an open file): try again when it lets go\n");
}

TEST_F(LocksTest, PointerIsShownSetAndPutAtTheTopOfTheBase) {
  // Before any run: the pointer is 0, and looking creates no lastread.bbs.
  ASSERT_EQ(Pointer({.dir = b_.Dir(), .board = 2}), kHmbOk) << err_.str();
  EXPECT_NE(out_.str().find("): pointer 0\n"), std::string::npos) << out_.str();
  EXPECT_FALSE(b_.Exists("lastread.bbs"));
  // Gives board 2 a pointer of its own, so that the later changes to board 1 can be seen to leave
  // the other entries of the same record alone.
  b_.SetLastRead(co_, 2, 4);
  const std::string where =
      "(record 1 of lastread.bbs in " + b_.Dir() + "/): pointer ";
  ASSERT_EQ(Pointer({.dir = b_.Dir(), .board = 1}), kHmbOk) << err_.str();
  // Board 1 holds messages 1 to 3. From pointer 0 the run starts after the lowest, 1, which leaves
  // 2 and 3: 2 messages. No sender was given, so the default, CoSysop, applies.
  EXPECT_EQ(out_.str(), "board 1, sender CoSysop " + where +
                            "0\nthe next run starts after message 1 (the "
                            "board's lowest, which then counts as read) and "
                            "looks at the 2 messages after it on the board "
                            "now\n");
  ASSERT_EQ(Pointer({.dir = b_.Dir(), .board = 1, .set = 2}), kHmbOk)
      << err_.str();
  EXPECT_EQ(out_.str(), "board 1, sender CoSysop " + where +
                            "0\npointer set to 2\nthe next run starts after "
                            "message 2 and looks at the 1 message after it "
                            "on the board now\n");
  // The record is an indexed list with board n at index n - 1, so board 1 is entry 0.
  EXPECT_EQ(b_.ReadLastRead(co_)[0], 2);
  ASSERT_EQ(Pointer({.dir = b_.Dir(), .board = 1, .to_top = true}), kHmbOk)
      << err_.str();
  // The top is that of the whole base: message 4, although it is on board 2. The newest message of
  // board 1 up to there is 3, so the next run starts after it and has 0 messages to look at.
  EXPECT_EQ(out_.str(), "board 1, sender CoSysop " + where +
                            "2\npointer set to 4, the newest message of the "
                            "base\nthe next run starts after message 3 and "
                            "looks at the 0 messages after it on the board "
                            "now\n");
  LastReadRec ptrs = b_.ReadLastRead(co_);
  EXPECT_EQ(ptrs[0], 4);
  EXPECT_EQ(ptrs[1], 4);                // the other board's stays
  EXPECT_EQ(b_.ReadLastRead(0)[0], 0);  // the sysop's record is not touched

  // Another sender has a pointer of its own; one who is no user has none.
  ASSERT_EQ(
      Pointer({.dir = b_.Dir(), .board = 1, .sender = "Sam Sysop", .set = 3}),
      kHmbOk)
      << err_.str();
  EXPECT_EQ(b_.ReadLastRead(0)[0], 3);
  EXPECT_EQ(b_.ReadLastRead(co_)[0], 4);
  // A sender without a user record has no record in lastread.bbs either, so the command must fail
  // and not fall back on another sender's pointer.
  EXPECT_EQ(Pointer({.dir = b_.Dir(), .board = 1, .sender = "Auto Reply"}),
            kHmbFailed);
  EXPECT_EQ(err_.str(),
            "hmb: the sender Auto Reply is no user in users.bbs "
            "in " +
                b_.Dir() + "/ (give kivran's /C with --sender)\n");
}

TEST_F(LocksTest, PointerWaitsForTheBaseLockAndWritesNothingWithoutIt) {
  ScopedFakeHost host;
  const FileSnapshot before = b_.Snapshot();
  {
    // The block ends the holder's life and with it the lock, so that the last call of the test
    // finds the base free.
    RangeLockHolder holder(b_.Path("msginfo.bbs"), 406, 2,
                           RangeLockHolder::Kind::kOfd);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(Pointer({.dir = b_.Dir(), .board = 1, .set = 3}), kHmbFailed);
  }
  EXPECT_EQ(err_.str(),
            "hmb: another program (the BBS or a mail tool) has held the "
            "message base's lock on msginfo.bbs in " +
                b_.Dir() +
                "/ for 20 seconds, and mbunlock.now did not make it let go; "
                "nothing was written: try again when it is done\n");
  // One pause for each of the 20 seconds that the message names, spent on the fake clock and not
  // in real time.
  EXPECT_EQ(host->Pauses().size(), 20u);
  // The two names are taken out of the copy so that the comparison covers the rest of the
  // directory. What is in lastread.bbs is checked by the read below, which gives 0.
  FileSnapshot after = b_.Snapshot();
  after.erase("mbunlock.now");  // the request to let go
  after.erase("lastread.bbs");  // opened, created empty, nothing written
  EXPECT_EQ(after, before);
  EXPECT_EQ(b_.ReadLastRead(co_)[0], 0);
  // Let go, it goes through.
  EXPECT_EQ(Pointer({.dir = b_.Dir(), .board = 1, .set = 3}), kHmbOk);
  EXPECT_EQ(b_.ReadLastRead(co_)[0], 3);
}

// A post that died has left its journal: the pointer is read only after the
// post is taken back, and the sysop is told.
TEST_F(LocksTest, PointerTakesBackAPostLeftHalfWayAndSaysSo) {
  ScopedFakeHost host;
  // Kept from before the post: the last check compares the index with it to show that the new
  // entry is gone.
  const std::vector<std::uint8_t> idx = b_.ReadFile("msgidx.bbs");
  // The child sets the data path and the user in its own copy of the program state, so the death
  // leaves nothing behind in the parent but the files on disk.
  const int code = RunInForkedChild([&] {
    SetDataPath(b_.Dir());
    SetUser("", false, false);
    if (OpenMsgBase() != 0) _exit(1);
    // Armed once the base is open: the death has to fall in the post, after its journal exists,
    // which the two checks behind the child confirm.
    host->DieAtNth(FileOp::kWrite, 3);
    MsgHdr hdr;
    InitHeader(&hdr, "CoSysop", "Joe", "Re: Hi", 1, kLocalBoard);
    LineList text;
    AddLine(text, "reply");
    (void)PostMsg(&hdr, text);
  });
  ASSERT_EQ(code, FakeHost::kDiedExitCode);
  ASSERT_TRUE(b_.Exists("KIVRAN.JNL"));
  // A look at the locks reports the journal and leaves it.
  const FileSnapshot left = b_.Snapshot();
  ASSERT_EQ(Locks(0, 0), kHmbOk) << err_.str();
  EXPECT_NE(err_.str().find("KIVRAN.JNL in " + b_.Dir() +
                            " holds a post that did not end"),
            std::string::npos)
      << err_.str();
  EXPECT_TRUE(b_.Snapshot() == left);
  // Showing the pointer is enough to have the post taken back; nothing is set in this call.
  ASSERT_EQ(Pointer({.dir = b_.Dir(), .board = 1}), kHmbOk) << err_.str();
  EXPECT_EQ(err_.str(),
            "hmb: A post that did not end was taken back from KIVRAN.JNL\n");
  EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));  // emptied, and removed at the close
  EXPECT_EQ(b_.ReadFile("msgidx.bbs"), idx);
}

// End to end: after --to-top, kivran answers only what arrives later.
TEST(PointerE2eTest, ToTopMakesTheNextRunAnswerOnlyNewMail) {
  TempDir tmp;
  // The words are taken by value because the program's path is put in front of them. Each command
  // gets "Hi" on standard input, which matters to post: without --text-file it reads its text
  // there.
  auto hmb = [&](std::vector<std::string> args) {
    args.insert(args.begin(), HMB_BINARY);
    return RunProgram(tmp.Path(), {.argv = args, .env = {}, .input = "Hi\n"});
  };
  // The templates go to bbs/run, the folder kivran is started in below; its /D with ".." then
  // names bbs, the base itself.
  ASSERT_EQ(hmb({"init", "bbs", "--templates", "bbs/run"}).exit_code, 0);
  ProcessResult top = hmb({"pointer", "bbs", "--board", "1", "--to-top"});
  ASSERT_EQ(top.exit_code, 0) << top.err;
  KivranResult first =
      RunKivranProcess(tmp.Path("bbs/run"), {"/D", "..", "/B", "1"});
  EXPECT_EQ(first.exit_code, 0);
  // No mail has come since the pointer was set, so a run that answers anything here has not kept
  // to it.
  EXPECT_EQ(first.out.find("Responding to"), std::string::npos) << first.out;
  ASSERT_EQ(hmb({"post", "bbs", "--board", "1", "--from", "Joe Caller", "--to",
                 "Sam Sysop", "--subject", "New"})
                .exit_code,
            0);
  KivranResult second =
      RunKivranProcess(tmp.Path("bbs/run"), {"/D", "..", "/B", "1"});
  EXPECT_EQ(second.exit_code, 0);
  // The message just posted comes after the stored pointer and must be answered. This also shows
  // that the first run was quiet because of the pointer and not because kivran could not answer at
  // all.
  EXPECT_NE(second.out.find("Responding to"), std::string::npos) << second.out;
  ProcessResult list = hmb({"list", "bbs", "--board", "1"});
  EXPECT_NE(list.out.find("CoSysop"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace kivran

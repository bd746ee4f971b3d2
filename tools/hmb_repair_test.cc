/*
 * Tests of RunRepair against journals that real posts leave behind. A forked child opens the base,
 * arms the fake host to die at a chosen file operation and posts; the parent then repairs the same
 * folder and compares exit code, message and a snapshot of the files. The number of the fatal
 * write decides how much of the post reached the base and so which outcome repair meets. Further
 * tests show that list and show leave the journal alone and that hmb post recovers it before
 * posting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/careful_bbs.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/program_state.h"
#include "testing/sample_bbs.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

// A base with two messages on local board 1; a post that died at a chosen
// write has left its journal.
class RepairTest : public ::testing::Test {
 protected:
  RepairTest() {
    b_.AddMessage({.num = 1, .board = 1, .to = "Sysop", .text = "one"});
    b_.AddMessage({.num = 2, .board = 1, .to = "Sysop", .text = "two"});
    // Taken before any post, so equality with it later means the base's files are back as they
    // were and no journal is left beside them.
    before_ = b_.Snapshot();
  }
  ~RepairTest() override { ResetProgramState(); }

  void DieAtWrite(int nth) {
    // The child dies in place of the test program. The host is armed only after OpenMsgBase, so
    // nth counts the writes of the post alone: 1 is the journal, 2 the addressee, 3 the counters,
    // 4 the index entry. A base that does not open ends in exit code 1, which the check below
    // tells from the planned death.
    const int code = RunInForkedChild([&] {
      SetDataPath(b_.Dir());
      SetUser("", false, false);
      if (OpenMsgBase() != 0) _exit(1);
      host_->DieAtNth(FileOp::kWrite, nth);
      MsgHdr hdr;
      InitHeader(&hdr, "Me", "Sysop", "Re: one", 1, kLocalBoard);
      LineList text;
      AddLine(text, "reply");
      (void)PostMsg(&hdr, text);
    });
    ASSERT_EQ(code, FakeHost::kDiedExitCode);
    ASSERT_TRUE(b_.Exists("KIVRAN.JNL"));
  }

  int Repair(bool discard) {
    // Emptied on each call, so that a test compares the words of its last repair only.
    out_.str("");
    err_.str("");
    return RunRepair(b_.Dir(), discard, out_, err_);
  }
  std::vector<Problem> Check() {
    // CheckBase takes no folder: it reads the data path of the program state, which is set anew
    // for each check.
    SetDataPath(b_.Dir());
    return CheckBase();
  }

  // Declared first, so the fake host is in place before the other members are made and is taken
  // down after them.
  ScopedFakeHost host_;
  BaseBuilder b_;
  FileSnapshot before_;
  std::ostringstream out_, err_;
};

TEST_F(RepairTest, WholeJournalIsRolledBack) {
  DieAtWrite(4);  // addressee and counters written, the index entry not
  std::vector<Problem> problems = Check();
  // The half-written base may show other problems too; the journal's line is expected as the last.
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.back().kind, CheckKind::kJournal);
  EXPECT_EQ(problems.back().text,
            "KIVRAN.JNL: a post that did not end is left; kivran's next run "
            "or hmb repair finishes or takes it back");

  EXPECT_EQ(Repair(false), kHmbOk) << err_.str();
  EXPECT_EQ(out_.str(), "Rolled back the post that KIVRAN.JNL in " + b_.Dir() +
                            " recorded: msgtoidx.bbs, msginfo.bbs, "
                            "msgidx.bbs, msgtxt.bbs and msghdr.bbs are as "
                            "before it.\n");
  EXPECT_EQ(b_.Snapshot(), before_);
  EXPECT_TRUE(Check().empty());
  // A second repair finds no journal and still succeeds, so the command may be repeated.
  EXPECT_EQ(Repair(false), kHmbOk);
  EXPECT_EQ(out_.str(),
            "No journal in " + b_.Dir() + ": no post was left unfinished.\n");
}

TEST_F(RepairTest, JournalCutShortIsRemoved) {
  const int code = RunInForkedChild([&] {
    SetDataPath(b_.Dir());
    SetUser("", false, false);
    if (OpenMsgBase() != 0) _exit(1);
    // The very first write is the journal's, and 30 bytes of it get through: a journal too short
    // to use, and proof that the post had not yet touched the base.
    host_->DieAtNth(FileOp::kWrite, 1, 30);
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Sysop", "Re: one", 1, kLocalBoard);
    LineList text;
    (void)PostMsg(&hdr, text);
  });
  ASSERT_EQ(code, FakeHost::kDiedExitCode);
  ASSERT_EQ(b_.ReadFile("KIVRAN.JNL").size(), 30u);
  EXPECT_EQ(Check().back().kind, CheckKind::kJournal);
  EXPECT_EQ(Repair(false), kHmbOk);
  EXPECT_EQ(out_.str(), "KIVRAN.JNL in " + b_.Dir() +
                            " was cut short: its post had written nothing "
                            "of the base. Removed.\n");
  EXPECT_EQ(b_.Snapshot(), before_);
}

TEST_F(RepairTest, OvertakenJournalOnAWholeBaseIsDropped) {
  DieAtWrite(2);  // the journal whole, nothing of the base written
  b_.AddMessage({.num = 3, .board = 1, .from = "Peer", .text = "peer's"});
  // The expected end: the peer's message stays and nothing but the journal goes.
  const FileSnapshot with_peer = [&] {
    FileSnapshot s = b_.Snapshot();
    s.erase("KIVRAN.JNL");
    return s;
  }();
  EXPECT_EQ(Repair(false), kHmbOk);
  EXPECT_EQ(out_.str(), "KIVRAN.JNL in " + b_.Dir() +
                            " is dropped: other programs have written to "
                            "the base since its post.\n");
  EXPECT_EQ(b_.Snapshot(), with_peer);
  EXPECT_TRUE(Check().empty());
}

TEST_F(RepairTest, TornBaseIsRefusedUntilTheSysopDiscards) {
  DieAtWrite(4);
  // The post had added a third addressee but no index entry or header, so msgtoidx.bbs holds three
  // records against two in msgidx.bbs and msghdr.bbs. With the counters changed as well, repair
  // finds writes of others on a base that does not hold together.
  MsgInfo info = b_.Info();
  info.LowMsg = 2;  // another program rewrote the counters since
  b_.SetMsgInfo(info);
  const FileSnapshot torn = b_.Snapshot();

  EXPECT_EQ(Repair(false), kHmbFailed);
  EXPECT_EQ(out_.str(), "");
  EXPECT_NE(err_.str().find("hmb: will not roll back KIVRAN.JNL"),
            std::string::npos);
  EXPECT_NE(err_.str().find("hmb repair --discard"), std::string::npos);
  // Refusing changes nothing, the journal included, so the discard below starts from the same
  // state.
  EXPECT_EQ(b_.Snapshot(), torn);

  EXPECT_EQ(Repair(true), kHmbOk);
  EXPECT_EQ(out_.str(),
            "KIVRAN.JNL in " + b_.Dir() +
                " is dropped: other programs have written to the base since "
                "its post.\nThe base is not consistent: run the BBS's own "
                "repair (hmb check lists what is wrong).\n");
  EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
  std::vector<Problem> problems = Check();
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.front().kind, CheckKind::kRecordCount);
}

TEST_F(RepairTest, WholeMessageOvertakenIsFinished) {
  // Every write done, the journal not yet emptied; then another program
  // posts after the message.
  const int code = RunInForkedChild([&] {
    SetDataPath(b_.Dir());
    SetUser("", false, false);
    if (OpenMsgBase() != 0) _exit(1);
    // The journal is emptied by a truncation after the last write, so dying there leaves a whole
    // message and a full journal.
    host_->DieAtNth(FileOp::kTruncate, 1);
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "Sysop", "Re: one", 1, kLocalBoard);
    LineList text;
    AddLine(text, "reply");
    (void)PostMsg(&hdr, text);
  });
  ASSERT_EQ(code, FakeHost::kDiedExitCode);
  MsgHdr peer;
  ASSERT_TRUE(PostAsCarefulBbs(b_.Dir(), {.board = 1, .from = "Peer"}, &peer));
  EXPECT_EQ(Repair(false), kHmbOk) << err_.str();
  EXPECT_EQ(out_.str(), "Finished the post that KIVRAN.JNL in " + b_.Dir() +
                            " recorded: its message was whole, and what it "
                            "had not yet written (outbound list, pointer, "
                            "serial, link, counters) is written.\n");
  EXPECT_FALSE(b_.Exists("KIVRAN.JNL"));
  EXPECT_TRUE(Check().empty());
  // Two messages of the fixture, the finished post and the peer's: repair neither drops nor
  // doubles one.
  EXPECT_EQ(b_.ReadIndex().size(), 4u);
}

TEST_F(RepairTest, LookingAtTheBaseLeavesTheJournalForRepair) {
  DieAtWrite(4);
  const FileSnapshot left = b_.Snapshot();
  const std::string said = "hmb: KIVRAN.JNL in " + b_.Dir() +
                           " holds a post that did not end: kivran's next "
                           "run or hmb repair finishes or takes it back; "
                           "nothing was changed here\n";
  std::ostringstream out, err;
  EXPECT_EQ(RunList(b_.Dir(), 1, out, err), kHmbOk) << err.str();
  EXPECT_EQ(err.str(), said);
  // The commands leave program state set; it is cleared so that the next one starts as a fresh
  // program would.
  ResetProgramState();
  err.str("");
  EXPECT_EQ(RunShow(b_.Dir(), 1, out, err), kHmbOk) << err.str();
  EXPECT_EQ(err.str(), said);
  ResetProgramState();
  EXPECT_EQ(Check().back().kind, CheckKind::kJournal);
  // Compared with the state right after the death: neither command changed a byte of the base or
  // the journal.
  EXPECT_EQ(b_.Snapshot(), left);
  // What repair then finds is what the post left.
  EXPECT_EQ(Repair(false), kHmbOk);
  EXPECT_EQ(b_.Snapshot(), before_);
}

TEST(RepairPostTest, PostRecoversTheJournalFirstAndSaysSo) {
  ScopedFakeHost host;
  BaseBuilder b;
  LayOutSampleBbs(b);
  ASSERT_EQ(RunInForkedChild([&] {
              SetDataPath(b.Dir());
              SetUser("", false, false);
              if (OpenMsgBase() != 0) _exit(1);
              host->DieAtNth(FileOp::kWrite, 4);
              MsgHdr hdr;
              InitHeader(&hdr, "Me", "Sysop", "Hi", 7, kLocalBoard);
              LineList text;
              AddLine(text, "cut");
              (void)PostMsg(&hdr, text);
            }),
            FakeHost::kDiedExitCode);
  // An ordinary post to the same board, run in this process: it has to deal with the dead post's
  // journal before its own text goes in.
  PostOptions opt{
      .dir = b.Dir(), .board = 7, .from = "Joe", .to = "Sam", .subject = "Hi"};
  std::istringstream in("Hello\n");
  std::ostringstream out, err;
  EXPECT_EQ(RunPost(opt, in, out, err), kHmbOk) << err.str();
  EXPECT_EQ(err.str(),
            "hmb: A post that did not end was taken back from KIVRAN.JNL\n");
  EXPECT_FALSE(b.Exists("KIVRAN.JNL"));
  ResetProgramState();
}

}  // namespace
}  // namespace kivran

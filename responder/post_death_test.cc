// Whole runs of kivran that stop anywhere: killed at any write (no handler
// runs), failing at any write, or asked to stop in the middle of a post. The
// next run must leave the base as the BBS expects and answer each waiting
// message exactly once over both runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/records.h"
#include "responder/run.h"
#include "testing/base_builder.h"
#include "testing/careful_bbs.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/kivran_process.h"
#include "testing/lock_holder.h"
#include "testing/program_state.h"
#include "testing/sample_bbs.h"
#include "testing/temp_dir.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

constexpr std::int16_t kFirst = 1234;
constexpr std::int16_t kSecond = 1235;
// With `senders_` above 2, more messages to Sysop follow, from these.
constexpr std::array<const char*, 2> kMoreSenders = {"Sam Small", "Tim Tall"};

// Echomail board 5 with two messages to Sysop after CoSysop's pointer
// (1230), the template of board 5 in the current directory.
class PostDeathTest : public ::testing::Test {
 protected:
  PostDeathTest() { Build(); }
  ~PostDeathTest() override {
    std::filesystem::current_path(old_cwd_);
    Reset();
  }

  void Build() {
    base_ = std::make_unique<BaseBuilder>();
    cwd_ = std::make_unique<BaseBuilder>();
    LayOutSampleBbs(*base_);
    base_->AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
    base_->AddMessage(
        {.num = kFirst, .board = 5, .from = "Joe Bloggs", .to = "Sysop"});
    base_->AddMessage(
        {.num = kSecond, .board = 5, .from = "Mary Major", .to = "Sysop"});
    for (int k = 2; k < senders_; ++k) {
      base_->AddMessage({.num = static_cast<std::int16_t>(kSecond + k - 1),
                         .board = 5,
                         .from = kMoreSenders[k - 2],
                         .to = "Sysop"});
    }
    base_->SetLastRead(1, 5, 1230);
    cwd_->WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
    std::filesystem::current_path(cwd_->Dir());
  }

  static void Reset() { ResetProgramState(); }

  // kivran /D <base> /B 5 and the words of `extra` in this process: its
  // exit code.
  int Main(const std::vector<std::string>& extra = {}) {
    const std::string dir = base_->Dir();
    std::vector<const char*> argv = {"kivran", "/D", dir.c_str(), "/B", "5"};
    for (const std::string& w : extra) argv.push_back(w.c_str());
    int code = StopCode([&] {
                 KivranMain(static_cast<int>(argv.size()), argv.data());
               }).value_or(-1);
    Reset();
    return code;
  }

  // The replies to `to` in the base.
  int RepliesTo(std::string_view to) const {
    int n = 0;
    std::vector<MsgIdx> index = base_->ReadIndex();
    for (std::size_t p = 0; p < index.size(); ++p) {
      MsgHdr hdr = base_->ReadHeader(static_cast<int>(p));
      if (hdr.WhoFrom.view() == "CoSysop" && hdr.WhoTo.view() == to) ++n;
    }
    return n;
  }

  // After the second run: exit 0, a base hmb check finds nothing wrong in,
  // no journal, each message answered once, the pointer on the last one.
  void ExpectAnsweredOnce(const std::vector<std::string>& extra = {}) {
    EXPECT_EQ(Main(extra), 0) << host_->Console();
    SetDataPath(base_->Dir());
    std::vector<Problem> problems = CheckBase();
    for (const Problem& p : problems) ADD_FAILURE() << p.text;
    ResetProgramState();
    EXPECT_FALSE(base_->Exists("KIVRAN.JNL"));
    EXPECT_EQ(RepliesTo("Joe Bloggs"), 1);
    EXPECT_EQ(RepliesTo("Mary Major"), 1);
    for (int k = 2; k < senders_; ++k) {
      EXPECT_EQ(RepliesTo(kMoreSenders[k - 2]), 1);
    }
    EXPECT_EQ(base_->ReadLastRead(1)[5 - 1], kSecond + senders_ - 2);
  }

  void FailEachWriteInTurn(int senders);

  // Messages to answer: 2, or 4 (the first reply of a holding is posted
  // alone, the three after it as a group).
  int senders_ = 2;

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  ScopedFakeHost host_;
  std::unique_ptr<BaseBuilder> base_;
  std::unique_ptr<BaseBuilder> cwd_;
};

TEST_F(PostDeathTest, KilledAtAnyWriteTheNextRunAnswersEachMessageOnce) {
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(testing::Message() << "killed at write " << n);
    ASSERT_LE(n, 80);
    const int code = RunInForkedChild([&] {
      host_->DieAtNth(FileOp::kWrite, n);
      _exit(Main());
    });
    if (code == 0) break;  // the run had fewer writes: it ended well
    ASSERT_EQ(code, FakeHost::kDiedExitCode);
    ExpectAnsweredOnce();
    Build();
  }
  // Log lines, two posts of eight writes each and the pointer at the end.
  EXPECT_GT(n, 16);
}

// What happens between the kill and the next run.
enum class Between {
  kNothing,
  kOtherPost,  // another program of the BBS posts, as a careful one does
  kHalfWrite,  // nothing, but the write the kill stopped was half done
};

// What the next run did with the journal, from its console.
std::string Outcome(std::string_view console) {
  if (console.find("was taken back from KIVRAN.JNL") != std::string::npos) {
    return "taken back";
  }
  if (console.find("was finished from KIVRAN.JNL") != std::string::npos) {
    return "finished";
  }
  if (console.find("KIVRAN.JNL is dropped") != std::string::npos) {
    return "dropped";
  }
  return "-";
}

TEST_F(PostDeathTest, KilledAtAnyWriteOfTwoRepliesTheBaseIsMendedEveryWay) {
  struct Row {
    bool last_read;  // lastread.bbs there before the run
    bool linked;     // /L (and /R, which posts each reply alone)
    bool once;       // /R
    Between between;
    int senders;  // 4: a reply alone, then a group of three
  };
  std::vector<Row> rows;
  for (bool last_read : {true, false}) {
    for (bool linked : {false, true}) {
      for (Between b :
           {Between::kNothing, Between::kOtherPost, Between::kHalfWrite}) {
        rows.push_back({last_read, linked, linked, b, 2});
        rows.push_back({last_read, linked, false, b, 4});
      }
    }
  }
  // The outcome at each kill point, row by row, for whoever reads the log
  // (KIVRAN_KILL_TABLE=1).
  std::string table;
  for (const Row& row : rows) {
    senders_ = row.senders;
    std::vector<std::string> words;
    if (row.linked) words.emplace_back("/L");
    if (row.once) words.insert(words.end(), {"/R", "7"});
    table += std::to_string(row.senders) + " replies, " +
             std::string(row.last_read ? "lastread" : "no lastread") +
             (row.linked ? " /L" : "") + (row.once ? " /R" : "") +
             (row.between == Between::kOtherPost   ? ", other post:"
              : row.between == Between::kHalfWrite ? ", half write:"
                                                   : ", nothing:");
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(testing::Message()
                   << row.senders << " replies "
                   << (row.last_read ? "lastread" : "no lastread")
                   << (row.linked ? " /L" : "") << (row.once ? " /R" : "")
                   << " between " << static_cast<int>(row.between)
                   << " killed at write " << n);
      ASSERT_LE(n, 160);
      Build();
      if (!row.last_read) std::filesystem::remove(base_->Path("lastread.bbs"));
      const std::size_t stored =
          row.between == Between::kHalfWrite ? FakeHost::kHalfOfTheWrite : 0;
      const int code = RunInForkedChild([&] {
        host_->DieAtNth(FileOp::kWrite, n, stored);
        _exit(Main(words));
      });
      if (code == 0) break;  // the run had fewer writes: it ended well
      ASSERT_EQ(code, FakeHost::kDiedExitCode);
      MsgHdr other;
      bool posted = false;
      if (row.between == Between::kOtherPost) {
        posted = PostAsCarefulBbs(base_->Dir(),
                                  {.board = 5,
                                   .from = "Peer",
                                   .to = "All",
                                   .subject = "Meeting",
                                   .text = "At eight.\r"},
                                  &other);
      }
      host_->ClearConsole();
      ExpectAnsweredOnce(words);
      const std::string outcome = Outcome(host_->Console());
      table += " " + std::to_string(n) + " " + outcome + (posted ? "+" : "");
      if (outcome == "finished") {
        // Said on the console and in the log alike.
        const std::vector<std::uint8_t> log = cwd_->ReadFile("KIVRAN.LOG");
        EXPECT_NE(std::string(log.begin(), log.end())
                      .find("A post cut short was finished from "
                            "KIVRAN.JNL\r\n"),
                  std::string::npos);
      }
      // Each reply listed for export once, the other program's message as
      // it wrote it.
      const MailList list = base_->ReadMailList(kEchomailList);
      const std::vector<MsgIdx> index = base_->ReadIndex();
      int others = 0;
      for (std::size_t p = 0; p < index.size(); ++p) {
        const MsgHdr hdr = base_->ReadHeader(static_cast<int>(p));
        if (hdr.WhoFrom.view() == "CoSysop") {
          EXPECT_EQ(std::count(list.begin(), list.end(),
                               static_cast<std::int16_t>(p)),
                    1)
              << "position " << p;
        }
        if (posted && hdr.WhoFrom.view() == "Peer") {
          ++others;
          EXPECT_EQ(hdr.MsgNum, other.MsgNum);
          EXPECT_EQ(index[p].MsgNum, other.MsgNum);
          EXPECT_EQ(hdr.Subject.view(), "Meeting");
          EXPECT_EQ(base_->ReadText(static_cast<int>(p)), "At eight.\r");
        }
      }
      EXPECT_EQ(others, posted ? 1 : 0);
      if (HasFailure()) return;
    }
    table += "\n";
    EXPECT_GT(n, 16);
  }
  if (std::getenv("KIVRAN_KILL_TABLE") != nullptr) std::cout << table;
}

// The real programs, killed by strace at the nth pwrite64 of a run on a
// sample BBS whose board 2 holds a message tossed in for the sysop (without
// and with a lastread.bbs, without and with /L /R): the next run answers each
// message once and leaves a base that hmb check finds whole.
TEST(RealKillTest, KilledByTheKernelAtAnyWriteTheNextRunMendsTheBase) {
  if (RunProgram(
          "/",
          {.argv = {"sh", "-c", "command -v strace"}, .env = {}, .input = ""})
          .exit_code != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  for (const bool last_read : {true, false}) {
    for (const std::string& words : {std::string(), std::string(" /L /R 7")}) {
      int n = 1;
      for (;; ++n) {
        SCOPED_TRACE(testing::Message() << (last_read ? "" : "no lastread")
                                        << words << " killed at " << n);
        ASSERT_LE(n, 60);
        TempDir tmp;
        const std::string d = tmp.Path("D");
        const std::string sh =
            "'" HMB_BINARY "' init '" + d + "' --templates '" + d +
            "/t' >/dev/null && " +
            // The sample has no lastread.bbs: one of zeros for the users.
            (last_read ? "head -c 1600 /dev/zero >'" + d + "/lastread.bbs' && "
                       : std::string()) +
            "echo 'Help me' | '" HMB_BINARY "' post '" + d +
            "' --board 2 --from 'Joe Caller' --to 'Sam Sysop' --subject Hi "
            "--incoming >/dev/null && cd '" +
            d +
            // LeakSanitizer cannot work under ptrace: a sanitizer build
            // leaves it out of the run strace kills.
            "/t' && { ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
            "detect_leaks=0\" strace -qq -o /dev/null -e trace=pwrite64 -e "
            "inject=pwrite64:signal=SIGKILL:when=" +
            std::to_string(n) + " '" KIVRAN_BINARY "' /D .. /B 2" + words +
            " >/dev/null 2>&1; echo $? >../killed; } && '" KIVRAN_BINARY
            "' /D .. /B 2" +
            words +
            " >../next 2>&1 && '" HMB_BINARY "' check .. && '" HMB_BINARY
            "' list .. --board 2";
        const ProcessResult r = RunProgram(
            tmp.Path(), {.argv = {"sh", "-c", sh}, .env = {}, .input = ""});
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(std::filesystem::exists(d + "/KIVRAN.JNL"));
        // Olga's and Joe's messages, each answered once.
        std::size_t replies = 0;
        for (std::size_t at = r.out.find(" CoSysop "); at != std::string::npos;
             at = r.out.find(" CoSysop ", at + 1)) {
          ++replies;
        }
        EXPECT_EQ(replies, 2u) << r.out;
        std::ifstream killed(d + "/killed");
        int code = -1;
        killed >> code;
        if (code == 0) break;  // fewer writes than n: the run went through
        ASSERT_EQ(code, 137);
        if (HasFailure()) return;
      }
      EXPECT_GT(n, 16);
    }
  }
}

// A write failing at each step in turn, with `senders` messages to answer:
// with four, a group of three follows the first reply, and a group whose
// write fails is taken back and its replies posted again one at a time.
void PostDeathTest::FailEachWriteInTurn(int senders) {
  {
    senders_ = senders;
    Build();
    host_->ClearConsole();
    ASSERT_EQ(Main(), 0);
    const std::string clean = host_->Console();
    Build();
    // Runs whose failing write was one of the group's: it was posted again
    // reply by reply, and the run went on as if nothing had failed.
    int went_on = 0;
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(testing::Message()
                   << senders << " replies, write " << n << " fails");
      ASSERT_LE(n, 120);
      host_->ClearConsole();
      host_->FailNth(FileOp::kWrite, n, kDosWriteShort);
      const int writes = host_->Count(FileOp::kWrite);
      const int code = Main();
      if (host_->Count(FileOp::kWrite) - writes < n) {
        EXPECT_EQ(code, 0);
        break;
      }
      if (code == 0) {
        ++went_on;
        EXPECT_EQ(host_->Console(), clean);
        EXPECT_EQ(RepliesTo(kMoreSenders[1]), 1);
      }
      // Whatever failed, nothing is answered twice and no post is left half.
      host_->ClearConsole();
      ExpectAnsweredOnce();
      Build();
    }
    EXPECT_GT(n, 16);
    // The group of three: its journal, then a write a file, each failing.
    if (senders == 4) {
      EXPECT_GE(went_on, 8);
    }
  }
}

TEST_F(PostDeathTest, WriteFailingAtAnyStepStopsTheRunAndTheNextAnswersOnce) {
  FailEachWriteInTurn(2);
}

TEST_F(PostDeathTest, WriteOfAGroupFailingAtAnyStepIsPostedAgainReplyByReply) {
  FailEachWriteInTurn(4);
}

TEST_F(PostDeathTest, StopAskedForAtAnyWriteLetsThePostEndWhole) {
  // SIGTERM (the break flag) arriving at each write in turn, those of the
  // posts included: a post under way ends whole, the run stops at its next
  // step with 255, and the next run answers the rest.
  int stopped_with_one_reply = 0;
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(testing::Message() << "stop at write " << n);
    ASSERT_LE(n, 80);
    host_->SetBreak(false);
    host_->BreakAtNth(FileOp::kWrite, n);
    const int writes = host_->Count(FileOp::kWrite);
    const int code = Main();
    if (host_->Count(FileOp::kWrite) - writes < n) {
      EXPECT_EQ(code, 0);
      break;
    }
    EXPECT_EQ(code, 255);
    EXPECT_FALSE(base_->Exists("KIVRAN.JNL"));
    if (RepliesTo("Joe Bloggs") == 1 && RepliesTo("Mary Major") == 0) {
      ++stopped_with_one_reply;
      EXPECT_EQ(base_->ReadLastRead(1)[5 - 1], kFirst);
    }
    host_->SetBreak(false);
    ExpectAnsweredOnce();
    Build();
  }
  EXPECT_GT(stopped_with_one_reply, 0);
}

TEST_F(PostDeathTest, BaseReplacedWhileTheTemplateIsAwaitedGetsNoReply) {
  // Another program holds the template; while kivran waits for it, the
  // base is copied and renamed over, file by file, as a packer does. The
  // old files stay reachable under a second name.
  const FileSnapshot before = base_->Snapshot();
  auto holder = std::make_unique<FlockHolder>(cwd_->Path("KIVRAN5.Txt"),
                                              /*exclusive=*/true);
  ASSERT_TRUE(holder->Held());
  const std::vector<std::string> names = {"msgidx.bbs",   "msginfo.bbs",
                                          "msghdr.bbs",   "msgtxt.bbs",
                                          "msgtoidx.bbs", "lastread.bbs"};
  host_->OnPause([&](int n) {
    if (n != 1) return;
    for (const std::string& name : names) {
      const std::string path = base_->Path(name);
      std::filesystem::create_hard_link(path, path + ".old");
      std::filesystem::copy_file(path, path + ".new");
      std::filesystem::rename(path + ".new", path);
    }
    holder.reset();
  });
  EXPECT_EQ(Main(), 1);
  host_->OnPause(nullptr);
  EXPECT_NE(host_->Console().find(
                "Error: Problem responding to previous message \r\n"),
            std::string::npos);
  FileSnapshot now = base_->Snapshot();
  for (const std::string& name : names) {
    EXPECT_EQ(now[name + ".old"], before.at(name)) << name;
    now.erase(name + ".old");
    std::filesystem::remove(base_->Path(name + ".old"));
  }
  EXPECT_EQ(now, before);
  host_->ClearConsole();
  ExpectAnsweredOnce();
}

}  // namespace
}  // namespace kivran

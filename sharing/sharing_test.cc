#include "sharing/sharing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "testing/fake_host.h"
#include "testing/lock_holder.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"

namespace kivran {
namespace {

using Pauses = std::vector<std::uint16_t>;

class SharingTest : public testing::Test {
 protected:
  // The flag this sets starts out false, and without it OpenTextShared would go through its
  // attempts with no pause between them.
  void SetUp() override { InitFileSharing(); }

  // Reads the first line of an open file.
  static std::string FirstLine(TextFile& f) {
    std::string line;
    // EXPECT and not ASSERT: the fatal form needs a function that returns void.
    EXPECT_EQ(f.ReadLine(&line), 0);
    return line;
  }

  // Tests that loop over modes or codes and check counts for each round put a host of their own
  // inside the loop, so that the numbers start from zero every time.
  ScopedFakeHost host_;
  TempDir dir_;
};

TEST_F(SharingTest, SharingIsAvailableAndDelayPausesThenChecksForCtrlC) {
  EXPECT_TRUE(ShareAvailable());
  DelayMs(1000);
  // A pause of 0 is not skipped: it reaches the host and is recorded like any other.
  DelayMs(0);
  EXPECT_EQ(host_->Pauses(), (Pauses{1000, 0}));
  host_->SetBreak(true);
  EXPECT_EQ(StopCode([&] { DelayMs(55); }), kBreakExitCode)
      << "Ctrl-C did not stop the run";
  // The 55 is recorded although the run stopped, because DelayMs pauses first and looks for Ctrl-C
  // after.
  EXPECT_EQ(host_->Pauses(), (Pauses{1000, 0, 55}));
}

// A file held by another process for the first three attempts: opened at the
// fourth, after three pauses. A reader is kept out by a writer's lock, an
// appender by a reader's.
TEST_F(SharingTest, OpensAtTheFourthAttemptWhenTheHolderLetsGoAfterThree) {
  for (char mode : {'R', 'A'}) {
    SCOPED_TRACE(mode);
    ScopedFakeHost host;
    dir_.Put("held.txt", "first\r\nsecond\r\n");
    FlockHolder holder(dir_.Path("held.txt"), /*exclusive=*/mode == 'R');
    ASSERT_TRUE(holder.Held());
    // The pauses are numbered from 1. The lock goes during the third one, so attempts 1 to 3 find
    // the file held and attempt 4 opens it.
    host->OnPause([&](int n) {
      if (n == 3) holder.Release();
    });
    TextFile f;
    ASSERT_TRUE(OpenTextShared(mode, dir_.Path("held.txt"), f));
    EXPECT_TRUE(f.IsOpen());
    EXPECT_EQ(host->Pauses(), (Pauses{1000, 1000, 1000}));
    EXPECT_EQ(host->Count(FileOp::kOpen), 4);
    if (mode == 'R') {
      EXPECT_EQ(FirstLine(f), "first");
    } else {
      EXPECT_EQ(f.WriteLine("third"), 0);
    }
    EXPECT_EQ(f.Close(), 0);
    EXPECT_EQ(dir_.Get("held.txt"), mode == 'R'
                                        ? "first\r\nsecond\r\n"
                                        : "first\r\nsecond\r\nthird\r\n");
  }
}

TEST_F(SharingTest, GivesUpAfterTwentyAttemptsAndTwentyPauses) {
  for (char mode : {'R', 'A'}) {
    SCOPED_TRACE(mode);
    ScopedFakeHost host;
    dir_.Put("held.txt", "kept\x1A");
    FlockHolder holder(dir_.Path("held.txt"), /*exclusive=*/true);
    ASSERT_TRUE(holder.Held());
    TextFile f;
    EXPECT_FALSE(OpenTextShared(mode, dir_.Path("held.txt"), f));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.BoundName(), dir_.Path("held.txt"));
    // There is a pause after the last attempt too: the loop waits before it looks at its counter,
    // which makes 20 pauses for 20 opens and not 19.
    EXPECT_EQ(host->Pauses(), Pauses(20, 1000));
    EXPECT_EQ(host->Count(FileOp::kOpen), 20);
    holder.Release();
    EXPECT_EQ(dir_.Get("held.txt"), "kept\x1A");  // neither cut nor created
  }
}

TEST_F(SharingTest, ReadersShareAFile) {
  dir_.Put("t.txt", "line\r\n");
  // A shared lock goes together with the shared lock a reader takes, so the first attempt
  // succeeds; only an exclusive one would make it wait.
  FlockHolder reader(dir_.Path("t.txt"), /*exclusive=*/false);
  ASSERT_TRUE(reader.Held());
  TextFile f;
  ASSERT_TRUE(OpenTextShared('R', dir_.Path("t.txt"), f));
  EXPECT_EQ(FirstLine(f), "line");
  EXPECT_TRUE(host_->Pauses().empty());
  EXPECT_EQ(f.Close(), 0);
}

TEST_F(SharingTest, MissingTemplateIsRefusedAtOnce) {
  TextFile f;
  EXPECT_FALSE(OpenTextShared('R', dir_.Path("KIVRAN7.Txt"), f));
  EXPECT_FALSE(f.IsOpen());
  // The name is bound before the first attempt and stays bound when the opening fails.
  EXPECT_EQ(f.BoundName(), dir_.Path("KIVRAN7.Txt"));
  EXPECT_TRUE(host_->Pauses().empty());
  // Not found leads to a creation in mode 'A' only; in mode 'R' it ends the loop after this one
  // open.
  EXPECT_EQ(host_->Count(FileOp::kOpen), 1);
  EXPECT_FALSE(dir_.Exists("KIVRAN7.Txt"));
}

TEST_F(SharingTest, MissingLogIsCreatedAndItsFirstLineComesFirst) {
  TextFile f;
  ASSERT_TRUE(OpenTextShared('A', dir_.Path("KIVRAN.LOG"), f));
  EXPECT_EQ(f.WriteLine("first"), 0);
  EXPECT_EQ(f.WriteLine("second"), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), "first\r\nsecond\r\n");
  EXPECT_TRUE(host_->Pauses().empty());

  // The next run appends, found under any case.
  ASSERT_TRUE(OpenTextShared('A', dir_.Path("kivran.log"), f));
  EXPECT_EQ(f.WriteLine("third"), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), "first\r\nsecond\r\nthird\r\n");
  // The host finds the name whatever its case, so the line went into KIVRAN.LOG and no second file
  // appeared beside it.
  EXPECT_FALSE(dir_.Exists("kivran.log"));
}

TEST_F(SharingTest, AnExistingLogIsNeverCut) {
  const std::string old = "old line\r\n";
  // Failures other than a held file drop the lines and leave the log alone.
  for (std::int16_t code :
       {kDosPathNotFound, kDosTooManyOpenFiles, kDosHardwareFailure}) {
    SCOPED_TRACE(code);
    ScopedFakeHost host;
    dir_.Put("KIVRAN.LOG", old);
    host->FailNth(FileOp::kOpen, 1, code);
    TextFile f;
    EXPECT_FALSE(OpenTextShared('A', dir_.Path("KIVRAN.LOG"), f));
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(host->Count(FileOp::kOpen), 1);  // no creation tried
    EXPECT_TRUE(host->Pauses().empty());
    EXPECT_EQ(dir_.Get("KIVRAN.LOG"), old);
  }
  // Even a log that seemed missing but is there is only added to.
  host_->FailNth(FileOp::kOpen, 1, kDosFileNotFound);
  // The first open reports no such file, so OpenTextShared goes on to Create with the old log in
  // place. The old line must survive that, which holds only while Create does not cut a file it
  // finds.
  TextFile f;
  ASSERT_TRUE(OpenTextShared('A', dir_.Path("KIVRAN.LOG"), f));
  EXPECT_EQ(f.WriteLine("new"), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), old + "new\r\n");
}

TEST_F(SharingTest, FailingCreationStopsTheRun) {
  // Open 1 is the append that finds no log; open 2 is the creation, which counts as an open as
  // well and is the one made to fail.
  host_->FailNth(FileOp::kOpen, 2, kDosWriteProtected);
  TextFile f;
  EXPECT_EQ(
      StopCode([&] { (void)OpenTextShared('A', dir_.Path("KIVRAN.LOG"), f); }),
      kDosWriteProtected)
      << "the run went on";
  // The place names the file without its directory, so the text does not depend on where the
  // temporary directory lies.
  EXPECT_EQ(host_->Console(), "Runtime error 150 at KIVRAN.LOG create.\r\n");
  EXPECT_FALSE(dir_.Exists("KIVRAN.LOG"));
}

// Another run makes the log between this one's look and its creation, and
// holds it for its lines: this one waits for it as for any held log, then
// appends after those lines.
TEST_F(SharingTest, ALogMadeAndHeldMeanwhileIsWaitedForAndAppendedTo) {
  const std::string log = dir_.Path("KIVRAN.LOG");
  std::unique_ptr<FlockHolder> other;
  host_->OnFileOp([&](FileOp op, int n) {
    if (op != FileOp::kOpen || n != 2 || other) return;
    dir_.Put("KIVRAN.LOG", "other run\r\n");
    other = std::make_unique<FlockHolder>(log, /*exclusive=*/true);
  });
  host_->OnPause([&](int) { other->Release(); });
  TextFile f;
  ASSERT_EQ(StopCode([&] { EXPECT_TRUE(OpenTextShared('A', log, f)); }),
            std::nullopt);
  EXPECT_EQ(host_->Pauses(), Pauses({1000}));
  ASSERT_EQ(f.WriteLine("this run"), 0);
  ASSERT_EQ(f.Close(), 0);
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), "other run\r\nthis run\r\n");
}

TEST_F(SharingTest, OtherModeLettersOpenNothing) {
  dir_.Put("t.txt", "line\r\n");
  for (char mode : {'r', 'a', 'W', '\0'}) {
    for (const char* name : {"t.txt", "missing.log"}) {
      // The letter is shown as a number because '\0' has no printable form.
      SCOPED_TRACE(testing::Message() << int{mode} << " " << name);
      TextFile f;
      EXPECT_FALSE(OpenTextShared(mode, dir_.Path(name), f));
      EXPECT_FALSE(f.IsOpen());
      EXPECT_EQ(f.BoundName(), dir_.Path(name));
    }
  }
  // The mode is tested after the name is bound but before the loop, so not even a directory lookup
  // is made.
  EXPECT_EQ(host_->Count(FileOp::kResolve), 0);
  EXPECT_EQ(host_->Count(FileOp::kOpen), 0);
  EXPECT_TRUE(host_->Pauses().empty());
  EXPECT_FALSE(dir_.Exists("missing.log"));
  EXPECT_EQ(dir_.Get("t.txt"), "line\r\n");
}

TEST_F(SharingTest, AFileLeftOpenIsClosedBeforeTheNameIsBound) {
  dir_.Put("a.txt", "a\r\n");
  dir_.Put("b.txt", "b\r\n");
  TextFile f;
  ASSERT_TRUE(OpenTextShared('R', dir_.Path("a.txt"), f));
  ASSERT_TRUE(OpenTextShared('R', dir_.Path("b.txt"), f));
  EXPECT_EQ(FirstLine(f), "b");
  // A wrong mode letter still closes b.txt, since the closing comes before the mode is looked at.
  EXPECT_FALSE(OpenTextShared('x', dir_.Path("a.txt"), f));
  EXPECT_FALSE(f.IsOpen());
  // Nothing of ours holds a.txt any more.
  FlockHolder writer(dir_.Path("a.txt"), /*exclusive=*/true);
  EXPECT_TRUE(writer.Held());
}

TEST_F(SharingTest, TwinsAreRefusedAtOnce) {
  dir_.Put("KIVRAN.LOG", "upper\r\n");
  dir_.Put("kivran.log", "lower\r\n");
  for (char mode : {'R', 'A'}) {
    SCOPED_TRACE(mode);
    TextFile f;
    EXPECT_FALSE(OpenTextShared(mode, dir_.Path("Kivran.Log"), f));
    EXPECT_FALSE(f.IsOpen());
  }
  EXPECT_TRUE(host_->Pauses().empty());
  // One lookup for each of the two modes. The refusal must not read as not found, or mode 'A'
  // would create a third spelling.
  EXPECT_EQ(host_->Count(FileOp::kResolve), 2);
  EXPECT_EQ(host_->Count(FileOp::kOpen), 0);
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), "upper\r\n");
  EXPECT_EQ(dir_.Get("kivran.log"), "lower\r\n");
  EXPECT_FALSE(dir_.Exists("Kivran.Log"));
}

TEST_F(SharingTest, CtrlCDuringTheWaitStopsTheRun) {
  for (char mode : {'R', 'A'}) {
    SCOPED_TRACE(mode);
    ScopedFakeHost host;
    dir_.Put("held.txt", "kept\r\n");
    FlockHolder holder(dir_.Path("held.txt"), /*exclusive=*/true);
    ASSERT_TRUE(holder.Held());
    host->OnPause([&](int n) {
      if (n == 2) host->SetBreak(true);
    });
    TextFile f;
    EXPECT_EQ(
        StopCode([&] { (void)OpenTextShared(mode, dir_.Path("held.txt"), f); }),
        kBreakExitCode)
        << "the run went on";
    EXPECT_EQ(host->Pauses(), (Pauses{1000, 1000}));
    // Ctrl-C is looked for right after the second pause, so the third attempt is never made.
    EXPECT_EQ(host->Count(FileOp::kOpen), 2);
    EXPECT_FALSE(f.IsOpen());
    holder.Release();
    EXPECT_EQ(dir_.Get("held.txt"), "kept\r\n");
  }
}

// A file that cannot be opened for want of rights, or that is a directory,
// stays so however long we wait: one attempt, no pause, nothing created or
// cut. Rights are tried by a child that is not root, where mode 000 denies.
TEST_F(SharingTest, RightsAndDirectoriesAreFinalAtOnce) {
  ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  dir_.Put("KIVRAN1.Txt", "Thanks\r\n");
  dir_.Put("KIVRAN.LOG", "old\r\n");
  ASSERT_EQ(::chmod(dir_.Path("KIVRAN1.Txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir_.Path("KIVRAN.LOG").c_str(), 0), 0);
  ASSERT_TRUE(std::filesystem::create_directory(dir_.Path("KIVRAN2.Txt")));
  ASSERT_TRUE(std::filesystem::create_directory(dir_.Path("RUN.LOG")));
  struct Case {
    char mode;
    const char* name;
  };
  const Case cases[] = {
      {'R', "KIVRAN1.Txt"},  // mode 000
      {'A', "KIVRAN.LOG"},   // mode 000
      {'R', "kivran2.txt"},  // a directory, found under another case
      {'A', "RUN.LOG"},      // a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten times the pauses, plus the opens tried; 254 when it opened.
    const int seen = RunUnprivileged([&] {
      ScopedFakeHost host;
      TextFile f;
      if (OpenTextShared(c.mode, dir_.Path(c.name), f)) return 254;
      return static_cast<int>(host->Pauses().size()) * 10 +
             host->Count(FileOp::kOpen);
    });
    EXPECT_EQ(seen, 1) << "pauses " << seen / 10 << ", opens " << seen % 10;
  }
  ASSERT_EQ(::chmod(dir_.Path("KIVRAN.LOG").c_str(), 0644), 0);
  EXPECT_EQ(dir_.Get("KIVRAN.LOG"), "old\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("RUN.LOG")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()),
                          std::filesystem::directory_iterator()),
            4);
}

}  // namespace
}  // namespace kivran

// The memory of once-per-sender replies, KIVRAN.RPL.
#include "responder/reply_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/dos_codes.h"
#include "sharing/sharing.h"
#include "testing/fake_host.h"
#include "testing/lock_holder.h"
#include "testing/temp_dir.h"

namespace kivran {
namespace {

// The hour and minute are fixed because the memory works in whole days: its lines hold a date
// without a time.
DateTime Day(int year, int month, int day) {
  return {.year = year, .month = month, .day = day, .hour = 9, .minute = 7};
}

// Each test works on a real KIVRAN.RPL in its own temporary directory, while the fake host records
// the pauses of a wait and can make a chosen read fail. One memory_ may be loaded several times in
// a test, since Load starts afresh on the path, board, days and date it is given; what carries
// over from one Load to the next is the file.
class ReplyMemoryTest : public ::testing::Test {
 protected:
  // Load and Look open the file through the text-file sharing, so this has to come before the
  // first of them.
  void SetUp() override { InitFileSharing(); }

  std::string Path() const { return dir_.Path("KIVRAN.RPL"); }
  std::string File() const { return dir_.Get("KIVRAN.RPL"); }

  ScopedFakeHost host_;
  TempDir dir_;
  ReplyMemory memory_;
};

TEST_F(ReplyMemoryTest, ASenderIsSkippedWithinTheIntervalAndAnsweredAfter) {
  ASSERT_EQ(memory_.Load(Path(), 5, 7, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(File(), "");  // created empty
  EXPECT_EQ(memory_.AnsweredDaysAgo("Joe Bloggs"), std::nullopt);
  ASSERT_EQ(memory_.Remember("Joe Bloggs  "), kDosOk);
  // Within the same run: answered 0 days ago.
  EXPECT_EQ(memory_.AnsweredDaysAgo("Joe Bloggs"), 0);
  // Names are compared with their case, so "Joe bloggs" is another sender. The trailing blanks
  // given to Remember are gone both from the line and from the name looked up.
  EXPECT_EQ(memory_.AnsweredDaysAgo("Joe bloggs"), std::nullopt);
  const std::string line = "5\t2026-12-24\tJoe Bloggs\r\n";
  EXPECT_EQ(File(), line);

  struct Step {
    DateTime today;
    std::optional<std::int32_t> ago;
    std::string file;
  };
  // The steps share one file and must stay in date order, because the last one removes the line. A
  // sender is free again at 7 days, but the line goes only when it is more than 7 days old, so on
  // the 31st it is still in the file without counting.
  const Step steps[] = {
      {Day(2026, 12, 30), 6, line},
      {Day(2026, 12, 31), std::nullopt, line},  // 7 days: not less than 7
      {Day(2027, 1, 1), std::nullopt, ""},      // 8 days: taken out
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.today.day);
    ASSERT_EQ(memory_.Load(Path(), 5, 7, s.today), kDosOk);
    EXPECT_EQ(memory_.AnsweredDaysAgo("Joe Bloggs"), s.ago);
    EXPECT_EQ(File(), s.file);
  }
}

TEST_F(ReplyMemoryTest, TheNewestLineOfASenderCountsAndZeroDaysAnswersAll) {
  dir_.Put(
      "KIVRAN.RPL",
      "5\t2026-12-01\tAnn\r\n5\t2026-12-20\tAnn\r\n5\t2027-01-03\tBob\r\n");
  // With 30 days both of Ann's lines stay, 23 and 4 days old, and the newer one gives the answer.
  ASSERT_EQ(memory_.Load(Path(), 5, 30, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Ann"), 4);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Bob"), 0);  // dated after today
  // No reply is less than 0 days ago, so not even Bob's line, which counts as today, holds back an
  // answer.
  ASSERT_EQ(memory_.Load(Path(), 5, 0, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Ann"), std::nullopt);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Bob"), std::nullopt);
  // Lines older than 0 days are taken out; the one of the future stays.
  EXPECT_EQ(File(), "5\t2027-01-03\tBob\r\n");
}

TEST_F(ReplyMemoryTest, BoardsAreKeptApart) {
  dir_.Put("KIVRAN.RPL",
           "3\t2026-01-01\tAnn\r\n5\t2026-01-01\tAnn\r\n5\t2026-12-23\tBob\r\n"
           "3\t2026-12-23\tCarl\r\n");
  // Board 3 has a line just as old as the one taken out for board 5, and it stays: a run clears
  // out its own board's lines and leaves the others to the runs on their boards.
  ASSERT_EQ(memory_.Load(Path(), 5, 10, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(File(),
            "3\t2026-01-01\tAnn\r\n5\t2026-12-23\tBob\r\n"
            "3\t2026-12-23\tCarl\r\n");
  EXPECT_EQ(memory_.AnsweredDaysAgo("Bob"), 1);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Carl"), std::nullopt);
  ASSERT_EQ(memory_.Remember("Carl"), kDosOk);
  // Carl now has a line on each board. Loading for board 3 must find the one of the 23rd, 1 day
  // ago, and not the one just written for board 5, which would give 0.
  ASSERT_EQ(memory_.Load(Path(), 3, 10, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Carl"), 1);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Bob"), std::nullopt);
  EXPECT_EQ(File(),
            "5\t2026-12-23\tBob\r\n3\t2026-12-23\tCarl\r\n"
            "5\t2026-12-24\tCarl\r\n");
}

TEST_F(ReplyMemoryTest, DamagedLinesAreKeptAndNotUsed) {
  // Each entry breaks the form in one way: no tabs, a board out of range (0, 201) or written with
  // too many digits, a day or month that does not exist (2026 is no leap year), a short year, no
  // name field, other date separators.
  const std::string damaged[] = {
      "",
      "5 2026-12-20 Ann",
      "0\t2026-12-20\tAnn",
      "201\t2026-12-20\tAnn",
      "0005\t2026-12-20\tAnn",
      "x\t2026-12-20\tAnn",
      "5\t2026-02-29\tAnn",
      "5\t2026-13-01\tAnn",
      "5\t26-12-20\tAnn",
      "5\t2026-12-20",
      "5\t2026/12/20\tAnn",
  };
  std::string file;
  for (const std::string& l : damaged) file += l + "\r\n";
  // The good lines end in a lone LF, a lone CR and nothing at all, and each must still be read as
  // a line. Old's date is a real one, 2024 being a leap year, so his line is not damaged but
  // simply too old, and it goes.
  file += "5\t2026-12-20\tBob\n5\t2024-02-29\tOld\r5\t2026-12-22\tAnn";
  dir_.Put("KIVRAN.RPL", file);
  ASSERT_EQ(memory_.Load(Path(), 5, 10, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(memory_.DamagedLines(), 11);
  EXPECT_EQ(memory_.FirstDamagedLine(), 1);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Ann"), 2);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Bob"), 4);
  std::string kept;
  for (const std::string& l : damaged) kept += l + "\r\n";
  // The lines that stay are written back in their order, each with CR LF whatever ended it before.
  EXPECT_EQ(File(), kept + "5\t2026-12-20\tBob\r\n5\t2026-12-22\tAnn\r\n");
}

TEST_F(ReplyMemoryTest, ALastLineWithoutItsEndIsEndedBeforeTheNextOne) {
  dir_.Put("KIVRAN.RPL", "5\t2026-12-22\tAnn");
  ASSERT_EQ(memory_.Load(Path(), 5, 10, Day(2026, 12, 24)), kDosOk);
  ASSERT_EQ(memory_.Remember("Bob"), kDosOk);
  // Without the added CR LF the new line would run on from Ann's name, and both would be lost as
  // entries: "Ann5" and the rest would be read as one line.
  EXPECT_EQ(File(), "5\t2026-12-22\tAnn\r\n5\t2026-12-24\tBob\r\n");
}

TEST_F(ReplyMemoryTest, NamesWithLineEndsStayOneLine) {
  ASSERT_EQ(memory_.Load(Path(), 7, 10, Day(2026, 12, 24)), kDosOk);
  // The CR and the ^Z become blanks first and the trailing blanks go after that, which is why
  // nothing is left of the ^Z: "Jo", blank, "e".
  ASSERT_EQ(memory_.Remember("Jo\re\x1a "), kDosOk);
  EXPECT_EQ(File(), "7\t2026-12-24\tJo e\r\n");
  ASSERT_EQ(memory_.Load(Path(), 7, 10, Day(2026, 12, 25)), kDosOk);
  // The lookup gets the raw name and must clean it the same way, or a sender with such a name
  // would be answered every time.
  EXPECT_EQ(memory_.AnsweredDaysAgo("Jo\re\x1a"), 1);
  EXPECT_EQ(memory_.DamagedLines(), 0);
}

TEST_F(ReplyMemoryTest, AMemoryHeldByAnotherProgramIsWaitedFor) {
  dir_.Put("KIVRAN.RPL", "5\t2026-12-23\tAnn\r\n");
  // A shared lock is enough to keep Load out, since it asks for an exclusive one.
  FlockHolder holder(Path(), /*exclusive=*/false);
  ASSERT_TRUE(holder.Held());
  host_->OnPause([&](int n) {
    // The third pause frees the file, so the attempt after it succeeds and no fourth pause is
    // recorded.
    if (n == 3) holder.Release();
  });
  ASSERT_EQ(memory_.Load(Path(), 5, 10, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(host_->Pauses().size(), 3u);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Ann"), 1);
}

TEST_F(ReplyMemoryTest, AMemoryThatCannotBeUsedIsItsCode) {
  {
    dir_.Put("KIVRAN.RPL", "");
    FlockHolder holder(Path(), /*exclusive=*/true);
    ASSERT_TRUE(holder.Held());
    EXPECT_EQ(memory_.Load(Path(), 5, 10, Day(2026, 12, 24)), kDosAccessDenied);
    // The wait is bounded: after 20 pauses Load gives up with the access code instead of hanging
    // the run.
    EXPECT_EQ(host_->Pauses().size(), 20u);
    // Held at the append after a post, too.
    EXPECT_EQ(memory_.Remember("Ann"), kDosAccessDenied);
  }
  std::filesystem::remove(Path());
  // A directory of that name cannot be opened as a file, which gives the same code as a file held
  // too long.
  std::filesystem::create_directory(Path());
  EXPECT_EQ(memory_.Load(Path(), 5, 10, Day(2026, 12, 24)), kDosAccessDenied);
  std::filesystem::remove(Path());
  dir_.Put("KIVRAN.RPL", "5\t2026-12-23\tAnn\r\n");
  // The first read is the look for a ^Z at the end, as the log gets it.
  host_->FailNth(FileOp::kRead, 2, kDosHardwareFailure);
  EXPECT_EQ(memory_.Load(Path(), 5, 10, Day(2026, 12, 24)),
            kDosHardwareFailure);
  // A read that fails must stop Load before it rewrites anything, or the lines not yet read would
  // be lost.
  EXPECT_EQ(File(), "5\t2026-12-23\tAnn\r\n");
}

TEST_F(ReplyMemoryTest, ALookTakesNothingOutAndCreatesNothing) {
  // Load would create the file here; a look reports an empty memory and leaves the directory as it
  // was.
  ASSERT_EQ(memory_.Look(Path(), 5, 7, Day(2026, 12, 24)), kDosOk);
  EXPECT_FALSE(dir_.Exists("KIVRAN.RPL"));
  const std::string file =
      "5\t2026-01-01\tAnn\r\n5\t2026-12-22\tBob\r\nbad\r\n";
  dir_.Put("KIVRAN.RPL", file);
  ASSERT_EQ(memory_.Look(Path(), 5, 7, Day(2026, 12, 24)), kDosOk);
  EXPECT_EQ(memory_.AnsweredDaysAgo("Bob"), 2);
  // Ann's line is too old to count, yet it is still in the file at the end, where Load would have
  // removed it.
  EXPECT_EQ(memory_.AnsweredDaysAgo("Ann"), std::nullopt);
  EXPECT_EQ(memory_.DamagedLines(), 1);
  memory_.Note("Carl");
  EXPECT_EQ(memory_.AnsweredDaysAgo("Carl"), 0);
  EXPECT_EQ(File(), file);
}

TEST(MemoryDateTest, DatesAndDayNumbers) {
  EXPECT_EQ(MemoryDate(Day(2026, 1, 5)), "2026-01-05");
  // Years below 1000 are padded, so that the date keeps the four year digits a memory line needs.
  EXPECT_EQ(MemoryDate(Day(999, 12, 31)), "0999-12-31");
  EXPECT_EQ(DayNumber(1970, 1, 1), 0);
  // 2000 is a leap year although it ends a century, so the 29th of February lies between the two
  // dates.
  EXPECT_EQ(DayNumber(2000, 3, 1) - DayNumber(2000, 2, 28), 2);
  EXPECT_EQ(DayNumber(2027, 1, 1) - DayNumber(2026, 12, 31), 1);
}

// A look reads the lines the run reads: a ^Z early in the file ends
// nothing (only a ^Z among the last 128 bytes is an end mark), so a sender
// listed after it is answered before in both; a ^Z near the end cuts both.
TEST_F(ReplyMemoryTest, ALookReadsTheLinesTheRunReads) {
  std::string others;
  // Each line is 27 bytes long, so eight make 216 and push the ^Z of the first case out of the
  // last 128 bytes. There it is an ordinary character on a line of its own, which accounts for the
  // one damaged line.
  for (int i = 0; i < 8; ++i) others += "7\t2026-12-24\tSomeone Else\r\n";
  const struct {
    const char* name;
    std::string text;
    std::optional<std::int32_t> bob;
    int damaged;
  } cases[] = {
      {"an early ^Z",
       "5\t2026-12-24\tAnn\r\n\x1A\r\n5\t2026-12-23\tBob\r\n" + others, 1, 1},
      {"a ^Z in the last 128 bytes",
       "5\t2026-12-24\tAnn\r\n\x1A"
       "5\t2026-12-23\tBob\r\n",
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Put("KIVRAN.RPL", c.text);
    ReplyMemory look;
    // The look goes first because it leaves the file alone; Load may cut or rewrite it, and the
    // look would then no longer read the same bytes.
    ASSERT_EQ(look.Look(Path(), 5, 7, Day(2026, 12, 24)), kDosOk);
    ASSERT_EQ(memory_.Load(Path(), 5, 7, Day(2026, 12, 24)), kDosOk);
    for (const ReplyMemory* m : {&look, &memory_}) {
      EXPECT_EQ(m->AnsweredDaysAgo("Ann"), 0);
      EXPECT_EQ(m->AnsweredDaysAgo("Bob"), c.bob);
      EXPECT_EQ(m->DamagedLines(), c.damaged);
    }
  }
}

}  // namespace
}  // namespace kivran

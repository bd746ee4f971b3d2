// The in-memory index and its searches, on bases laid out on disk.
#include "msgbase/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProgramState(); }
  void TearDown() override { ResetProgramState(); }

  // Opens the base laid out so far, as no user and without pointer files.
  void Open() {
    SetDataPath(b_.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
  }

  // Positions 0..6: 10, -1, -1, 13, 14, -1, 20.
  void LayOutWorkedExample() {
    b_.AddMessage({.num = 10});
    b_.AddDeleted(1);
    b_.AddDeleted(1);
    b_.AddMessage({.num = 13});
    b_.AddMessage({.num = 14});
    b_.AddDeleted(1);
    b_.AddMessage({.num = 20});
  }

  void SetTable(const std::vector<std::int16_t>& nums) {
    SetIdxCount(static_cast<std::int16_t>(nums.size()));
    for (std::size_t p = 0; p < nums.size(); ++p) {
      Base().IdxTable[p] = {.MsgNum = nums[p], .Board = 1};
    }
  }

  ScopedFakeHost host_;
  BaseBuilder b_;
};

struct SearchCase {
  std::int16_t msg_num;
  std::int16_t pos;
  bool found;
};

void ExpectSearches(const std::vector<SearchCase>& cases) {
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.msg_num);
    bool found = !c.found;
    EXPECT_EQ(SearchIdx(c.msg_num, &found), c.pos);
    EXPECT_EQ(found, c.found);
  }
}

TEST_F(IndexTest, SearchIdxStepsAroundDeletedEntries) {
  LayOutWorkedExample();
  Open();
  ASSERT_EQ(Base().IdxCount, 7);
  ExpectSearches({
      {13, 3, true},
      {12, 1, false},  // ends on a window of deleted entries only
      {20, 6, true},
      {21, 7, false},  // past the end
      {5, 0, false},   // before the start
      {10, 0, true},
      {14, 4, true},
      {11, 1, false},
      {15, 5, false},
      {-1, 0, false},  // a deleted entry is never found
  });
  EXPECT_EQ(MsgPos(13), 3);
  EXPECT_EQ(MsgPos(12), kNotInIndex);
  EXPECT_EQ(MsgPos(20), 6);
}

TEST_F(IndexTest, SearchIdxProbesTheWholeWindowRightNeighbourFirst) {
  Open();
  // A lone live entry at the far end of a window of deleted ones is reached
  // within the budget.
  SetTable({-1, -1, -1, -1, -1, -1, 20});
  ExpectSearches({{20, 6, true}, {19, 0, false}, {21, 7, false}});
  SetTable({20, -1, -1, -1, -1, -1, -1});
  ExpectSearches({{20, 0, true}, {21, 1, false}});
  // The same number on both sides of a deleted middle: the right one is
  // probed first.
  SetTable({13, -1, 13});
  ExpectSearches({{13, 2, true}});
  // Nothing but deleted entries: the window starts at 0, and the probes to
  // its left are never read.
  SetTable({-1, -1});
  ExpectSearches({{7, 0, false}});
  SetTable({-1});
  ExpectSearches({{7, 0, false}});
}

TEST_F(IndexTest, EmptyIndex) {
  b_.CreateBaseFiles();
  Open();
  EXPECT_EQ(Base().IdxCapacity, 0);
  EXPECT_TRUE(Base().IdxTable.empty());
  ExpectSearches({{1, 0, false}});
  EXPECT_EQ(MsgPos(0), kNotInIndex);
  EXPECT_EQ(MsgPos(1), kNotInIndex);
  EXPECT_EQ(LowestMsg(1), 0);
  EXPECT_EQ(HighestMsg(1), 0);
  EXPECT_EQ(NextMsgOnBoard(1, 1), 0);  // no active messages
  Base().BaseInfo.ActiveMsgs[0] = 1;
  EXPECT_EQ(NextMsgOnBoard(1, 1), -1);
}

TEST_F(IndexTest, MsgPosOnlyWithinLowMsgToHighMsg) {
  b_.AddMessage({.num = 5});
  b_.AddMessage({.num = 6});
  b_.AddMessage({.num = 7});
  MsgInfo info = b_.Info();
  info.LowMsg = 6;
  info.HighMsg = 6;
  b_.SetMsgInfo(info);
  Open();
  EXPECT_EQ(MsgPos(5), kNotInIndex);
  EXPECT_EQ(MsgPos(6), 1);
  EXPECT_EQ(MsgPos(7), kNotInIndex);
  bool found = false;
  EXPECT_EQ(SearchIdx(7, &found), 2);  // the search itself still finds it
  EXPECT_TRUE(found);
}

TEST_F(IndexTest, BoardQueries) {
  // Board 1: 2, 5, 9 (with board 2 and deleted entries between). Board 2:
  // 3, 4. Board 3: deleted entries only, though counted. Board 4: present
  // but not counted (ActiveMsgs 0).
  b_.AddDeleted(1);
  b_.AddMessage({.num = 2, .board = 1});
  b_.AddMessage({.num = 3, .board = 2});
  b_.AddDeleted(3);
  b_.AddMessage({.num = 4, .board = 2});
  b_.AddMessage({.num = 5, .board = 1});
  b_.AddMessage({.num = 6, .board = 4, .counted = false});
  b_.AddDeleted(1);
  b_.AddDeleted(3);
  b_.AddMessage({.num = 9, .board = 1});
  b_.AddDeleted(1);
  MsgInfo info = b_.Info();
  info.ActiveMsgs[2] = 2;
  info.HighMsg = 9;
  b_.SetMsgInfo(info);
  Open();

  EXPECT_EQ(ActiveOnBoard(1), 3);
  EXPECT_EQ(ActiveOnBoard(4), 0);
  struct Case {
    std::uint8_t board;
    std::int16_t lowest, highest;
  };
  for (const Case& c : {Case{1, 2, 9}, Case{2, 3, 4}, Case{3, 0, 0},
                        Case{4, 0, 0}, Case{5, 0, 0}}) {
    SCOPED_TRACE(int{c.board});
    EXPECT_EQ(LowestMsg(c.board), c.lowest);
    EXPECT_EQ(HighestMsg(c.board), c.highest);
  }

  struct Next {
    std::uint8_t board;
    std::int16_t after, next;
  };
  for (const Next& c :
       {Next{1, 2, 5}, Next{1, 5, 9}, Next{1, 9, -1}, Next{2, 3, 4},
        Next{2, 4, -1}, Next{3, 2, -1}, Next{4, 3, 0}, Next{5, 2, 0}}) {
    SCOPED_TRACE(std::to_string(c.board) + " after " + std::to_string(c.after));
    EXPECT_EQ(NextMsgOnBoard(c.board, c.after), c.next);
  }
}

TEST_F(IndexTest, SetIdxCountGrowsWithRoomForSixteenMore) {
  SetIdxCount(0);
  EXPECT_EQ(Base().IdxCount, 0);
  EXPECT_EQ(Base().IdxCapacity, 0);
  EXPECT_TRUE(Base().IdxTable.empty());

  SetIdxCount(5);
  EXPECT_EQ(Base().IdxCount, 5);
  EXPECT_EQ(Base().IdxCapacity, 21);
  ASSERT_EQ(Base().IdxTable.size(), 21u);
  for (const MsgIdx& e : Base().IdxTable) {
    EXPECT_EQ(e.MsgNum, 0);
    EXPECT_EQ(e.Board, 0);
  }
  for (int p = 0; p < 5; ++p) {
    Base().IdxTable[p] = {.MsgNum = static_cast<std::int16_t>(100 + p),
                          .Board = 7};
  }
  Base().IdxTable[10] = {.MsgNum = 555, .Board = 9};  // beyond IdxCount

  SetIdxCount(21);  // fits: only the count changes
  EXPECT_EQ(Base().IdxCapacity, 21);
  EXPECT_EQ(Base().IdxTable[10].MsgNum, 555);
  SetIdxCount(5);  // never shrinks
  EXPECT_EQ(Base().IdxCapacity, 21);

  SetIdxCount(22);
  EXPECT_EQ(Base().IdxCount, 22);
  EXPECT_EQ(Base().IdxCapacity, 38);
  ASSERT_EQ(Base().IdxTable.size(), 38u);
  for (int p = 0; p < 5; ++p) {
    EXPECT_EQ(Base().IdxTable[p].MsgNum, 100 + p);
    EXPECT_EQ(Base().IdxTable[p].Board, 7);
  }
  // Only the entries below the old count are carried over.
  EXPECT_EQ(Base().IdxTable[10].MsgNum, 0);
  EXPECT_EQ(Base().IdxTable[10].Board, 0);

  SetIdxCount(32760);
  EXPECT_EQ(Base().IdxCapacity, kMaxIdxEntries);
  EXPECT_EQ(Base().IdxTable.size(), 32767u);
  SetIdxCount(kMaxIdxEntries);
  EXPECT_EQ(Base().IdxCount, kMaxIdxEntries);
  EXPECT_EQ(Base().IdxCapacity, kMaxIdxEntries);
}

TEST_F(IndexTest, ReadHeaderFindsTheRecordThroughTheIndex) {
  b_.AddMessage({.num = 1, .from = "A", .to = "B", .subject = "one"});
  b_.AddDeleted(1);
  b_.AddMessage({.num = 4,
                 .board = 2,
                 .from = "Joe",
                 .to = "Sysop",
                 .subject = "Hi",
                 .attr = 0x48});
  Open();
  MsgHdr hdr;
  ASSERT_EQ(ReadHeader(4, &hdr), 0);
  EXPECT_EQ(hdr.MsgNum, 4);
  EXPECT_EQ(hdr.WhoFrom, "Joe");
  EXPECT_EQ(hdr.WhoTo, "Sysop");
  EXPECT_EQ(hdr.Subject, "Hi");
  EXPECT_EQ(hdr.Board, 2);
  EXPECT_EQ(hdr.MsgAttr, 0x48);

  MsgHdr untouched;
  untouched.MsgNum = 777;
  EXPECT_EQ(ReadHeader(2, &untouched), kNotInIndex);
  EXPECT_EQ(untouched.MsgNum, 777);

  // An index entry without its header record: a short read.
  b_.TruncateFile("msghdr.bbs", 2 * kMsgHdrSize + 100);
  EXPECT_EQ(ReadHeader(4, &untouched), kDosReadShort);
  EXPECT_EQ(untouched.MsgNum, 777);
}

class FindNextToTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    const std::string u_umlaut = "J\x81RGEN";  // CP437 u-umlaut
    const std::string cap_u_umlaut = "J\x9aRGEN";
    b_.AddMessage({.num = 1, .board = 5, .to = "JOHN"});
    b_.AddMessage({.num = 2, .board = 6, .to = "John"});
    b_.AddMessage({.num = 3, .board = 5, .to = "JOH"});
    b_.AddMessage({.num = 4, .board = 5, .to = "Smith John"});
    b_.AddDeleted(5);
    b_.AddMessage({.num = 6, .board = 5, .to = "John Smith"});
    b_.AddMessage({.num = 7, .board = 6, .to = "Johnny"});
    b_.AddMessage({.num = 8, .board = 5, .to = "johnson"});
    b_.AddMessage({.num = 9, .board = 5, .to = cap_u_umlaut});
    b_.AddMessage({.num = 10, .board = 5, .to = "j\x81rgen"});
    b_.AddMessage({.num = 11, .board = 5, .to = std::string(35, 'x')});
    b_.AddMessage({.num = 12, .board = 5, .to = "Sysop"});
    Open();
  }

  // Scans board 5 from `start` as the run does after each match.
  std::vector<std::int16_t> Scan(std::int16_t start, std::string_view name) {
    std::vector<std::int16_t> found;
    std::int16_t msg = start;
    while (true) {
      std::int16_t r = FindNextTo(5, &msg, name);
      EXPECT_EQ(r, 0);
      if (r != 0 || msg == -1) break;
      found.push_back(msg);
      msg = NextMsgOnBoard(5, msg);
    }
    return found;
  }
};

TEST_F(FindNextToTest, MatchesAddresseesBeginningWithTheName) {
  using Nums = std::vector<std::int16_t>;
  EXPECT_EQ(Scan(1, "john"), (Nums{1, 6, 8}));
  EXPECT_EQ(Scan(1, "JOHN SMITH"), (Nums{6}));
  EXPECT_EQ(Scan(1, ""), (Nums{1, 3, 4, 6, 8, 9, 10, 11, 12}));
  // Letters outside a to z are compared exactly.
  EXPECT_EQ(Scan(1, "j\x81rgen"), (Nums{10}));
  EXPECT_EQ(Scan(1, "J\x9a"), (Nums{9}));
  // A name of more than 35 characters is cut to 35 first.
  EXPECT_EQ(Scan(1, std::string(40, 'X')), (Nums{11}));
  EXPECT_EQ(Scan(1, "Nobody"), (Nums{}));
}

TEST_F(FindNextToTest, ReadsTheAddresseesInWindowsThatSeeTheRunsWrites) {
  // From 2 (board 6, never a match): 2, 3, 4, 6 are examined, in one read.
  const int reads = host_->Count(FileOp::kRead);
  std::int16_t msg = 2;
  EXPECT_EQ(FindNextTo(5, &msg, "John Smith"), 0);
  EXPECT_EQ(msg, 6);
  EXPECT_EQ(host_->Count(FileOp::kRead) - reads, 1);
  msg = 2;
  EXPECT_EQ(FindNextTo(5, &msg, "John Smith"), 0);
  EXPECT_EQ(host_->Count(FileOp::kRead) - reads, 1);
  // A record the run writes is seen by the next search, from the window
  // itself.
  const std::int16_t pos = MsgPos(3);
  ASSERT_EQ(WriteToIdx(pos, "John Smith"), 0);
  const int after_write = host_->Count(FileOp::kRead);
  msg = 2;
  EXPECT_EQ(FindNextTo(5, &msg, "John Smith"), 0);
  EXPECT_EQ(msg, 3);
  EXPECT_EQ(host_->Count(FileOp::kRead), after_write);
  // One that failed leaves the window to be read again.
  host_->FailNth(FileOp::kWrite, 1, 101);
  ASSERT_EQ(WriteToIdx(pos, "Nobody"), 101);
  msg = 2;
  EXPECT_EQ(FindNextTo(5, &msg, "John Smith"), 0);
  EXPECT_EQ(msg, 3);
  EXPECT_EQ(host_->Count(FileOp::kRead), after_write + 1);

  // A message the run posts goes after the window's last record, which the
  // window then holds too.
  MsgHdr hdr;
  InitHeader(&hdr, "Me", "John Smith", "Hi", 5, kLocalBoard);
  LineList text;
  AddLine(text, "x");
  ASSERT_EQ(PostMsg(&hdr, text), 0);
  const int after_post = host_->Count(FileOp::kRead);
  msg = 12;
  EXPECT_EQ(FindNextTo(5, &msg, "John Smith"), 0);
  EXPECT_EQ(msg, hdr.MsgNum);
  EXPECT_EQ(host_->Count(FileOp::kRead), after_post);

  // The last message of the board examined: the scan ends with -1.
  msg = hdr.MsgNum;
  EXPECT_EQ(FindNextTo(5, &msg, "Nobody"), 0);
  EXPECT_EQ(msg, -1);

  // Called with -1: nothing is read.
  const int before = host_->Count(FileOp::kRead);
  msg = -1;
  EXPECT_EQ(FindNextTo(5, &msg, "john"), 0);
  EXPECT_EQ(msg, -1);
  EXPECT_EQ(host_->Count(FileOp::kRead), before);
}

TEST_F(IndexTest, LongBoardIsReadOneWindowAtATime) {
  // 2000 records of 36 bytes: windows of 910 records (32 KiB), the match
  // in the third.
  for (int k = 1; k <= 2000; ++k) {
    b_.AddMessage({.num = static_cast<std::int16_t>(k),
                   .board = 5,
                   .to = k == 1950 ? "John" : "Al"});
  }
  SetDataPath(b_.Dir());
  SetUser("", false, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  const int reads = host_->Count(FileOp::kRead);
  std::int16_t msg = 1;
  EXPECT_EQ(FindNextTo(5, &msg, "john"), 0);
  EXPECT_EQ(msg, 1950);
  EXPECT_EQ(host_->Count(FileOp::kRead) - reads, 3);
  msg = 1951;
  EXPECT_EQ(FindNextTo(5, &msg, "john"), 0);
  EXPECT_EQ(msg, -1);
  EXPECT_EQ(host_->Count(FileOp::kRead) - reads, 3);
}

TEST_F(FindNextToTest, StartOnAnotherBoardNeverMatches) {
  // 2 (John) and 7 (Johnny) lie on board 6: the scan of board 5 goes on
  // with the next message of board 5 after each.
  std::int16_t msg = 2;
  EXPECT_EQ(FindNextTo(5, &msg, "john"), 0);
  EXPECT_EQ(msg, 6);
  msg = 7;
  EXPECT_EQ(FindNextTo(5, &msg, "john"), 0);
  EXPECT_EQ(msg, 8);
}

TEST_F(FindNextToTest, NumbersNotInTheIndex) {
  std::int16_t msg = 5;  // the deleted entry
  EXPECT_EQ(FindNextTo(5, &msg, "john"), kNotInIndex);
  EXPECT_EQ(msg, 5);
  msg = 13;  // above HighMsg
  EXPECT_EQ(FindNextTo(5, &msg, "john"), kNotInIndex);
  EXPECT_EQ(msg, 13);
  // A board without active messages: the message examined is not on it, and
  // nothing can follow.
  msg = 2;
  EXPECT_EQ(FindNextTo(9, &msg, "john"), kNotInIndex);
  EXPECT_EQ(msg, 0);
}

TEST_F(FindNextToTest, AddresseeFileFailuresEndTheScanOnTheMessage) {
  // msgtoidx.bbs ends inside the record of message 4 (position 3).
  b_.TruncateFile("msgtoidx.bbs", 3 * kMsgToIdxSize + 10);
  std::int16_t msg = 3;
  EXPECT_EQ(FindNextTo(5, &msg, "john"), kDosReadShort);
  EXPECT_EQ(msg, 4);

  msg = 1;
  host_->FailNth(FileOp::kRead, 1, kDosHardwareFailure);
  EXPECT_EQ(FindNextTo(5, &msg, "john"), kDosHardwareFailure);
  EXPECT_EQ(msg, 1);
}

}  // namespace
}  // namespace kivran

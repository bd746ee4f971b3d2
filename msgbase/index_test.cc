// The in-memory index and its searches, on bases laid out on disk.
#include "msgbase/index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "strutil/lenstr.h"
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

TEST_F(FindNextToTest, ARecordHeldForAGroupIsSeenByEveryReadOfTheFile) {
  // Under a kept lock the second post is held for a group: the file does
  // not hold its addressee yet, but a window read afresh sees it, as the
  // scan would once the group is written.
  KeepBaseLock(true);
  LineList text;
  AddLine(text, "x");
  MsgHdr first;
  InitHeader(&first, "Me", "Nobody", "Hi", 5, kLocalBoard);
  ASSERT_EQ(PostMsg(&first, text), 0);
  MsgHdr second;
  InitHeader(&second, "Me", "John Smith", "Hi", 5, kLocalBoard);
  bool held = false;
  ASSERT_EQ(PostInGroup(&second, "x", {}, &held), 0);
  ASSERT_TRUE(held);
  const auto records = [&] {
    return b_.ReadFile("msgtoidx.bbs").size() / kMsgToIdxSize;
  };
  EXPECT_EQ(records(), 13u);
  ForgetToIdxWindow();
  std::int16_t msg = 12;
  EXPECT_EQ(FindNextTo(5, &msg, "John Smith"), 0);
  EXPECT_EQ(msg, second.MsgNum);
  WriteHeldGroup();
  EXPECT_EQ(records(), 14u);
  ForgetToIdxWindow();
  msg = 12;
  EXPECT_EQ(FindNextTo(5, &msg, "John Smith"), 0);
  EXPECT_EQ(msg, second.MsgNum);
  KeepBaseLock(false);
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

// FindNextTo as a search for every message examined gives it: MsgPos for
// the message, NextMsgOnBoard (a search again) for the next, the addressee
// as msgtoidx.bbs holds it.
struct ScanStop {
  std::int16_t result;
  std::int16_t msg;
  bool operator==(const ScanStop&) const = default;
};

ScanStop SearchingFindNextTo(const BaseBuilder& b, std::uint8_t board,
                             std::int16_t msg, std::string_view name) {
  const Str255 watched = UpStr(LenStr<35>(name));
  while (true) {
    if (msg == kDeletedMsgNum) return {0, msg};
    const std::int16_t p = MsgPos(msg);
    if (p == kNotInIndex) return {kNotInIndex, msg};
    if (Base().IdxTable[p].Board == board &&
        UpStr(b.ReadToIdx(p)).view().starts_with(watched.view())) {
      return {0, msg};
    }
    if (ActiveOnBoard(board) == 0) return {kNotInIndex, 0};
    msg = NextMsgOnBoard(board, msg);
  }
}

// Every start from -2 to HighMsg + 2, for each name: FindNextTo stops where
// the searching walk stops, and a match's header is the one at MsgPos.
void ExpectScansAsSearched(const BaseBuilder& b, std::uint8_t board) {
  const std::int16_t high = Base().BaseInfo.HighMsg;
  for (std::string_view name : {"john", "", "Nobody", "JOHN SMITH"}) {
    for (int start = -2; start <= high + 2; ++start) {
      SCOPED_TRACE(std::string(name) + " from " + std::to_string(start));
      std::int16_t msg = static_cast<std::int16_t>(start);
      const ScanStop want = SearchingFindNextTo(b, board, msg, name);
      const std::int16_t r = FindNextTo(board, &msg, name);
      ASSERT_EQ((ScanStop{r, msg}), want);
      if (r == 0 && msg != kDeletedMsgNum) {
        MsgHdr hdr;
        ASSERT_EQ(ReadHeader(msg, &hdr), 0);
        EXPECT_EQ(hdr.Subject, b.ReadHeader(MsgPos(msg)).Subject);
      }
    }
  }
}

TEST_F(IndexTest, ScanOfDamagedIndexesAsWithASearchPerMessage) {
  // Index entries of board 5 unless said otherwise; -1 a deleted entry.
  struct Entry {
    std::int16_t num;
    std::uint8_t board = 5;
  };
  struct Layout {
    std::string what;
    std::vector<Entry> entries;
  };
  const std::vector<Layout> layouts = {
      {"sorted, deleted between",
       {{1}, {-1}, {2}, {3, 6}, {-1}, {-1}, {5}, {7}, {8, 6}, {9}, {-1}}},
      {"two swapped", {{1}, {2}, {8}, {4}, {5}, {6}, {7}, {3}, {9}}},
      {"a number twice", {{1}, {2}, {3}, {3}, {4}, {5}, {5, 6}, {6}, {7}}},
      {"one far too low", {{1}, {2}, {3}, {4}, {1}, {5}, {6}, {7}}},
      {"descending", {{9}, {8}, {7}, {-1}, {6}, {5}, {4}, {3}, {2}, {1}}},
      {"a block of another board, reversed",
       {{1}, {2}, {3}, {9, 6}, {8, 6}, {7, 6}, {4}, {5}, {6}}},
      {"numbers 0 and of no board", {{0}, {1, 0}, {2}, {3, 250}, {4}, {0}}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    ResetProgramState();
    BaseBuilder b;
    int pos = 0;
    for (const Entry& e : layout.entries) {
      const std::string to = pos % 3 == 0 ? "John Smith" : "Johnny";
      const std::string subject = "at " + std::to_string(pos++);
      if (e.num == kDeletedMsgNum) {
        b.AddDeleted({.board = e.board, .to = to, .subject = subject});
      } else {
        b.AddMessage(
            {.num = e.num, .board = e.board, .to = to, .subject = subject});
      }
    }
    // A length byte above 35 is read as 35.
    b.CorruptByte("msgtoidx.bbs", kMsgToIdxSize, 200);
    SetDataPath(b.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    ExpectScansAsSearched(b, 5);
    ExpectScansAsSearched(b, 6);
  }
}

TEST_F(IndexTest, ScanAsSearchedAfterPostsUndosAndReloads) {
  for (int k = 1; k <= 12; ++k) {
    b_.AddMessage({.num = static_cast<std::int16_t>(k),
                   .board = static_cast<std::uint8_t>(k % 4 == 0 ? 6 : 5),
                   .to = k % 2 == 0 ? "John" : "Al",
                   .subject = "msg " + std::to_string(k)});
  }
  Open();
  ExpectScansAsSearched(b_, 5);
  LineList text;
  AddLine(text, "x");
  auto post = [&](std::string_view subject) {
    MsgHdr hdr;
    InitHeader(&hdr, "Me", "John Smith", subject, 5, kLocalBoard);
    return PostMsg(&hdr, text);
  };
  // The run's own post: appended in order.
  ASSERT_EQ(post("own 1"), 0);
  ExpectScansAsSearched(b_, 5);
  // A post undone after its index entry was written.
  host_->FailNth(FileOp::kWrite, 4, kDosHardwareFailure);
  ASSERT_NE(post("undone"), 0);
  ExpectScansAsSearched(b_, 5);
  // Another program, counting what it adds.
  auto theirs = [&](std::int16_t num, const std::string& subject) {
    MsgInfo info = b_.ReadMsgInfo();
    b_.SetMsgInfo(info);  // from now on, counted here
    b_.AddMessage({.num = num, .board = 5, .to = "John", .subject = subject});
    ++info.TotalMsgs;
    ++info.ActiveMsgs[4];
    info.HighMsg = std::max(info.HighMsg, num);
    b_.SetMsgInfo(info);
  };
  // It renumbers an entry well inside what is known of the table (message
  // 5 at position 4 becomes 11) and appends in order: the next post loads
  // the index anew, out of order before its end now.
  b_.CorruptByte("msgidx.bbs", 4 * kMsgIdxSize, 11);
  theirs(20, "theirs");
  ASSERT_EQ(post("own 2"), 0);
  ExpectScansAsSearched(b_, 5);
  // It appends a number already in the index; the post that loads it is
  // undone, which brings the table before the reload back.
  theirs(7, "theirs 2");
  host_->FailNth(FileOp::kWrite, 4, kDosHardwareFailure);
  ASSERT_NE(post("undone 2"), 0);
  ExpectScansAsSearched(b_, 5);
  ASSERT_EQ(post("own 3"), 0);
  ExpectScansAsSearched(b_, 5);
}

TEST_F(IndexTest, AllBoardBoundsAsLowestAndHighestMsg) {
  // Hand-made tables, then seeded random ones: boards in blocks, boards 0
  // and above 200, deleted entries, numbers out of order, boards with
  // entries but counted empty.
  std::vector<std::vector<MsgIdx>> tables = {
      {},
      {{.MsgNum = -1, .Board = 3}},
      {{.MsgNum = 4, .Board = 200},
       {.MsgNum = 2, .Board = 200},
       {.MsgNum = 9, .Board = 201},
       {.MsgNum = 5, .Board = 0},
       {.MsgNum = -1, .Board = 200},
       {.MsgNum = 0, .Board = 1}},
  };
  std::mt19937 rng(20261226);
  for (int t = 0; t < 20; ++t) {
    std::vector<MsgIdx> table;
    const int n = static_cast<int>(rng() % 3000);
    int block_board = 0;
    for (int p = 0; p < n; ++p) {
      if (p % 100 == 0) block_board = static_cast<int>(rng() % 256);
      const int board =
          rng() % 2 == 0 ? block_board : static_cast<int>(rng() % 256);
      const int num = rng() % 5 == 0 ? -1 : static_cast<int>(rng() % 4000);
      table.push_back({.MsgNum = static_cast<std::int16_t>(num),
                       .Board = static_cast<std::uint8_t>(board)});
    }
    tables.push_back(table);
  }
  Open();
  for (std::size_t t = 0; t < tables.size(); ++t) {
    SCOPED_TRACE("table " + std::to_string(t));
    SetIdxCount(static_cast<std::int16_t>(tables[t].size()));
    std::copy(tables[t].begin(), tables[t].end(), Base().IdxTable.begin());
    for (int b = 0; b < kBoardCount; ++b) {
      Base().BaseInfo.ActiveMsgs[b] = static_cast<std::int16_t>((b + t) % 7);
    }
    const BoardBounds bounds = AllBoardBounds();
    for (int b = 1; b <= kBoardCount; ++b) {
      SCOPED_TRACE(b);
      const auto board = static_cast<std::uint8_t>(b);
      EXPECT_EQ(bounds[b - 1].lowest, LowestMsg(board));
      EXPECT_EQ(bounds[b - 1].highest, HighestMsg(board));
    }
    if (t == 2) {
      // First and last live entries in index order, not the least and most.
      EXPECT_EQ(bounds[199].lowest, 4);
      EXPECT_EQ(bounds[199].highest, 2);
    }
  }
}

}  // namespace
}  // namespace kivran

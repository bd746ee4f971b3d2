// Opening and closing the base as a user, with that user's pointers, on
// BBS directories laid out on disk.
#include "msgbase/open_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_lock.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/lock_holder.h"
#include "testing/program_state.h"
#include "testing/unprivileged.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Base() is one state shared by the whole program, so it is reset before and after each test; a
// base left open by one test would otherwise be found open by the next.
class OpenBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProgramState();
    SetDataPath(b_.Dir());
  }
  void TearDown() override { ResetProgramState(); }

  // Users 0 "Sysop" and 1 "CoSysop" (HighMsgRead 17). Board 1: 10, 300;
  // board 2: 11, 299; board 3 empty.
  void LayOutTwoBoards() {
    // Records are numbered in the order they are added, which gives CoSysop record 1. The index
    // ends up with five entries, the deleted one included, but only four messages count as active.
    b_.AddUser("Sysop", 3);
    b_.AddUser("CoSysop", 17);
    b_.AddMessage({.num = 10, .board = 1});
    b_.AddMessage({.num = 11, .board = 2});
    b_.AddDeleted(1);
    b_.AddMessage({.num = 299, .board = 2});
    b_.AddMessage({.num = 300, .board = 1});
  }

  // Declared before the builder, so the fake host is in place first and is destroyed last.
  ScopedFakeHost host_;
  BaseBuilder b_;
};

TEST_F(OpenBaseTest, MissingFilesAreCreatedEmpty) {
  struct Case {
    bool use_last_read, use_current;
    std::vector<std::string> created;
  };
  const std::vector<std::string> base_files = {
      "msgidx.bbs", "msginfo.bbs", "msghdr.bbs", "msgtxt.bbs", "msgtoidx.bbs"};
  const Case cases[] = {
      {false, false, {}},
      {true, false, {"lastread.bbs"}},
      {true, true, {"lastread.bbs", "current.bbs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.use_last_read) +
                 std::to_string(c.use_current));
    // Each case needs its own reset and its own empty directory; files created by the case before
    // would hide what this one creates.
    ResetProgramState();
    BaseBuilder empty;
    SetDataPath(empty.Dir());
    // An empty name means no user: users.bbs is not looked at, and record 0 serves for the
    // pointers.
    SetUser("", c.use_last_read, c.use_current);
    ASSERT_EQ(OpenMsgBase(), 0);
    EXPECT_TRUE(Base().BaseOpen);
    EXPECT_EQ(Base().UserRecNo, 0);
    EXPECT_EQ(Base().IdxCount, 0);
    EXPECT_EQ(Base().IdxCapacity, 0);
    EXPECT_EQ(EncodeMsgInfo(Base().BaseInfo), EncodeMsgInfo(MsgInfo{}));
    EXPECT_EQ(Base().LastReadPtrs, LastReadRec{});
    EXPECT_EQ(Base().CurrentPtrs, LastReadRec{});
    // The snapshot holds names and contents, so an empty entry asks for a file that exists with
    // zero bytes, and an extra file fails the comparison as well.
    FileSnapshot want;
    for (const std::string& name : base_files) want[name] = {};
    for (const std::string& name : c.created) want[name] = {};
    EXPECT_EQ(empty.Snapshot(), want);  // users.bbs is never created
    // No pointer was set, so the close has nothing to store and the files must still be empty
    // afterwards.
    EXPECT_EQ(CloseMsgBase(), 0);
    EXPECT_FALSE(Base().BaseOpen);
    EXPECT_EQ(empty.Snapshot(), want);
  }
}

// Each stored pointer is brought to the nearest end of its board's range when the base is opened:
// on board 1 (10 to 300) 500 becomes 300, on board 2 (11 to 299) 3 becomes 11. A board without
// messages gives 0 whatever was stored. The pointers of current.bbs are treated the same way, so
// 100 stays and 400 becomes 299.
TEST_F(OpenBaseTest, PointersAreBroughtIntoTheBoardsRanges) {
  LayOutTwoBoards();
  b_.SetLastRead(1, 1, 500);  // above 300
  b_.SetLastRead(1, 2, 3);    // below 11
  b_.SetLastRead(1, 3, 7);    // empty board
  b_.SetLastRead(1, 4, -5);   // empty board
  // Were record 0 read instead of the user's record 1, board 1 would give 100, a value inside its
  // range, and not 300.
  b_.SetLastRead(0, 1, 100);  // another user's record
  b_.SetCurrent(1, 1, 100);
  b_.SetCurrent(1, 2, 400);
  const FileSnapshot before = b_.Snapshot();
  SetUser("CoSysop", true, true);
  ASSERT_EQ(OpenMsgBase(), 0);
  EXPECT_EQ(Base().UserRecNo, 1);
  EXPECT_EQ(Base().UserHighMsgRead, 17);
  EXPECT_EQ(Base().IdxCount, 5);
  EXPECT_EQ(GetLastRead(1), 300);
  EXPECT_EQ(GetLastRead(2), 11);
  EXPECT_EQ(GetLastRead(3), 0);
  EXPECT_EQ(GetLastRead(4), 0);
  EXPECT_EQ(GetLastRead(5), 0);
  EXPECT_EQ(Base().CurrentPtrs[0], 100);
  EXPECT_EQ(Base().CurrentPtrs[1], 299);
  // Clamped in memory only: without SetLastRead nothing is written.
  EXPECT_EQ(CloseMsgBase(), 0);
  EXPECT_EQ(b_.Snapshot(), before);
}

// The negative values tell signed from unsigned comparison. Taken as unsigned, -1 would be 65535
// and be lowered to 300, and -32768 would be 32768 and be lowered to 299; compared signed, both
// lie below their board and are raised to 10 and 11.
TEST_F(OpenBaseTest, ClampComparesSigned) {
  LayOutTwoBoards();
  SetUser("", false, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  LastReadRec ptrs{};
  ptrs[0] = -1;      // board 1, 10..300
  ptrs[1] = -32768;  // board 2, 11..299
  ptrs[2] = -1;      // board 3, empty
  ClampPointers(ptrs);
  EXPECT_EQ(ptrs[0], 10);
  EXPECT_EQ(ptrs[1], 11);
  EXPECT_EQ(ptrs[2], 0);
}

// A record that is cut off or absent is no error: pointers the file does not hold count as 0 and
// then go through the same clamping as stored ones.
TEST_F(OpenBaseTest, ShortPointerFilesFillWhatTheyHold) {
  LayOutTwoBoards();
  b_.SetLastRead(1, 1, 100);
  b_.SetLastRead(1, 2, 200);
  // One whole record for user 0, then two bytes of record 1, which are exactly its pointer for
  // board 1. The 200 stored for board 2 is cut off.
  b_.TruncateFile("lastread.bbs", kLastReadRecSize + 2);  // board 1 only
  b_.SetCurrent(0, 1, 100);  // ends before the user's record
  SetUser("CoSysop", true, true);
  ASSERT_EQ(OpenMsgBase(), 0);
  EXPECT_EQ(GetLastRead(1), 100);
  EXPECT_EQ(GetLastRead(2), 11);  // 0, then the board's lowest
  EXPECT_EQ(GetLastRead(3), 0);
  // Nothing of record 1 was there to read, so both zeros are raised to the lowest messages, 10 and
  // 11. The 100 in record 0 must not show up here.
  EXPECT_EQ(Base().CurrentPtrs[0], 10);
  EXPECT_EQ(Base().CurrentPtrs[1], 11);
}

TEST_F(OpenBaseTest, ShortMsgInfoFillsTheBytesItHas) {
  LayOutTwoBoards();
  // LowMsg and HighMsg take two bytes each, so the fifth byte is the low half of TotalMsgs. It
  // holds 4, the missing high half stays 0, and the board counts behind it stay 0 too, although
  // board 1 has two messages.
  b_.TruncateFile("msginfo.bbs", 4 + 1);  // LowMsg, HighMsg, a half
  SetUser("", false, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  EXPECT_EQ(Base().BaseInfo.LowMsg, 10);
  EXPECT_EQ(Base().BaseInfo.HighMsg, 300);
  EXPECT_EQ(Base().BaseInfo.TotalMsgs, 4);  // low byte only
  EXPECT_EQ(ActiveOnBoard(1), 0);
}

// A name matches only at equal length, so a trailing blank counts on either side, and only the
// letters a to z are folded. Bytes above them must be identical: \x81 matches \x81 but not \x9a.
TEST_F(OpenBaseTest, UsersAreFoundByNameWithOnlyAToZFolded) {
  b_.AddUser("sysop Jones", 42);         // 0
  b_.AddUser("Trailing ", 1);            // 1
  // Neither the 36 letters nor their first 35 may find this record, so an overlong name is not cut
  // down to make it match.
  const std::string long_name(36, 'L');  // too long to match
  b_.AddUser(long_name, 2);              // 2
  UserRec damaged;
  // The first byte of a record is the length of the name. A length that runs past the record must
  // neither match nor end the search: record 5 behind it still has to be found.
  damaged.Raw[0] = 200;          // past the record
  b_.AddUserRecord(damaged);     // 3
  b_.AddUser("SYSOP JONES", 4);  // 4
  b_.AddUser("J\x81rgen", 5);    // 5
  struct Case {
    std::string name;
    std::int32_t rec_no;
    std::int16_t high_read;
  };
  // "SYSOP JONES" fits records 0 and 4; the 42 shows that record 0 was taken, as record 4 would
  // give 4.
  const Case cases[] = {
      {"SYSOP JONES", 0, 42},  // the first match wins
      {"sysop jones", 0, 42}, {"sysop jones ", -1, 0},
      {"Trailing", -1, 0},    {"trailing ", 1, 1},
      {long_name, -1, 0},     {long_name.substr(0, 35), -1, 0},
      {"J\x81RGEN", 5, 5},    {"J\x9aRGEN", -1, 0},
      {"Nobody", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 99 shows that both results are written even when nobody is found, as -1 and 0.
    std::int32_t rec_no = 99;
    std::int16_t high_read = 99;
    EXPECT_EQ(FindUser(c.name, &rec_no, &high_read), 0);
    EXPECT_EQ(rec_no, c.rec_no);
    EXPECT_EQ(high_read, c.high_read);
  }
}

// The user is looked up before the files of the base are opened. An unknown name therefore leaves
// the directory as it was, without the empty files that a successful open would create.
TEST_F(OpenBaseTest, UnknownUserOpensNoBaseFile) {
  b_.AddUser("Sysop");
  const FileSnapshot before = b_.Snapshot();
  SetUser("Stranger", true, true);
  EXPECT_EQ(OpenMsgBase(), kUnknownUser);
  EXPECT_FALSE(Base().BaseOpen);
  EXPECT_EQ(b_.Snapshot(), before);
  for (const RecordFile& f : Base().BaseFiles) EXPECT_FALSE(f.IsOpen());
}

// Both failures come back as result codes and, since the search comes first, before a base file is
// created.
TEST_F(OpenBaseTest, UsersFileProblemsAtOpen) {
  SetUser("CoSysop", true, false);
  // No users.bbs: its open fails, and it is not created.
  EXPECT_EQ(OpenMsgBase(), kDosFileNotFound);
  EXPECT_TRUE(b_.Snapshot().empty());
  // A partial last record met before the user.
  b_.AddUser("Sysop");
  b_.AddUser("CoSysop");
  // Sysop's record is whole and does not match; of CoSysop's only 100 bytes remain. The search has
  // to read on into that piece, and reports the short read instead of an unknown user.
  b_.TruncateFile(kUsersFileName, kUserRecSize + 100);
  EXPECT_EQ(OpenMsgBase(), kDosReadShort);
  EXPECT_EQ(b_.Snapshot().size(), 1u);
}

// Record numbers are usable up to 32767, the largest value of a signed 16-bit number. "Far" is in
// the file at 32768 and still counts as unknown, while "Edge", one record earlier, opens normally.
TEST_F(OpenBaseTest, UserPositionsAboveInt16CannotBeUsed) {
  // 32769 records give the positions 0 to 32768. Those left at zero have names of length 0, which
  // match neither of the two names looked for.
  Bytes users(32769 * kUserRecSize, 0);
  auto put_name = [&](std::size_t rec, std::string_view name) {
    users[rec * kUserRecSize] = static_cast<std::uint8_t>(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
      users[rec * kUserRecSize + 1 + i] = static_cast<std::uint8_t>(name[i]);
    }
  };
  put_name(32767, "Edge");
  put_name(32768, "Far");
  b_.WriteFile(kUsersFileName, users);
  SetUser("Far", true, false);
  EXPECT_EQ(OpenMsgBase(), kUnknownUser);
  SetUser("Edge", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  EXPECT_EQ(Base().UserRecNo, 32767);
}

// The index may hold at most 32767 entries. One more is refused with a result code, and the state
// is left as if nothing had been opened.
TEST_F(OpenBaseTest, IndexOfMoreThan32767EntriesDoesNotFit) {
  b_.CreateBaseFiles();
  // The two bytes at the end are less than an entry, so they are not counted and do not push the
  // index over its limit.
  b_.WriteFile("msgidx.bbs", Bytes(32767 * kMsgIdxSize + 2, 0));
  SetUser("", false, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  EXPECT_EQ(Base().IdxCount, 32767);
  EXPECT_EQ(Base().IdxCapacity, 32767);
  ASSERT_EQ(CloseMsgBase(), 0);

  b_.WriteFile("msgidx.bbs", Bytes(32768 * kMsgIdxSize, 0));
  EXPECT_EQ(OpenMsgBase(), kDosNotEnoughMemory);
  EXPECT_FALSE(Base().BaseOpen);
  EXPECT_EQ(Base().IdxCount, 0);
}

// Files are found whatever the case of their names, and the whole round of opening, reading,
// searching and storing has to work on those found.
TEST_F(OpenBaseTest, UpperCaseFilesOfADosDirectoryAreUsed) {
  ResetProgramState();
  BaseBuilder dos;
  dos.UpperCaseNames();
  dos.CreateBaseFiles();
  dos.AddUser("Sysop");
  dos.AddMessage({.num = 7,
                  .board = 3,
                  .to = "Sysop",
                  .subject = "Hello",
                  .text = "Hi\r\n"});
  dos.SetLastRead(0, 3, 0);
  dos.SetCurrent(0, 3, 7);
  SetDataPath(dos.Dir());
  SetUser("Sysop", true, true);
  ASSERT_EQ(OpenMsgBase(), 0);
  EXPECT_EQ(HighestMsg(3), 7);
  EXPECT_EQ(GetLastRead(3), 7);  // 0 raised to the lowest message
  MsgHdr hdr;
  ASSERT_EQ(ReadHeader(7, &hdr), 0);
  EXPECT_EQ(hdr.Subject, "Hello");
  // The search takes in the message it starts from: starting at 7, it finds 7. The name is
  // compared without regard to case here as well.
  std::int16_t msg = 7;
  ASSERT_EQ(FindNextTo(3, &msg, "sysop"), 0);
  EXPECT_EQ(msg, 7);
  // Reading gave 7 already, but only through clamping in memory. It takes this call to have the 7
  // written over the stored 0.
  SetLastRead(3, 7);
  ASSERT_EQ(CloseMsgBase(), 0);

  const FileSnapshot after = dos.Snapshot();
  std::vector<std::string> names;
  // Listing the names exactly shows that no lower-case twin was created beside an upper-case file.
  for (const auto& [name, bytes] : after) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "CURRENT.BBS", "LASTREAD.BBS", "MSGHDR.BBS", "MSGIDX.BBS",
                "MSGINFO.BBS", "MSGTOIDX.BBS", "MSGTXT.BBS", "USERS.BBS"}));
  EXPECT_EQ(dos.ReadLastRead(0)[2], 7);
}

// The store only ever lowers a value to the board's highest message, unlike opening, which also
// raises. With an empty board's highest taken as 0, 50 becomes 0 while -3, already below it, is
// written as it is.
TEST_F(OpenBaseTest, LastReadIsWrittenBackOnlyAfterSetLastRead) {
  LayOutTwoBoards();
  b_.SetLastRead(0, 1, 10);
  SetUser("CoSysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  SetLastRead(1, 400);  // above the board's highest: lowered to 300
  SetLastRead(2, 5);    // below the lowest: stays, never raised here
  SetLastRead(3, 50);   // empty board: 0
  SetLastRead(4, -3);   // empty board, below 0: stays
  ASSERT_EQ(CloseMsgBase(), 0);
  // The file reached only record 0: it grew to the user's record with
  // zeros between.
  const Bytes file = b_.ReadFile("lastread.bbs");
  // Record 0 was the only one in the file; storing record 1 makes it two records long and must
  // leave the 10 in record 0 alone.
  ASSERT_EQ(file.size(), 2 * kLastReadRecSize);
  EXPECT_EQ(b_.ReadLastRead(0)[0], 10);
  LastReadRec want{};
  want[0] = 300;
  want[1] = 5;
  want[3] = -3;
  EXPECT_EQ(b_.ReadLastRead(1), want);
}

// User "c" has record 2, so a store into an empty file starts two whole records in. The gap has to
// read as zeros, since it holds the pointers of users 0 and 1.
TEST_F(OpenBaseTest, LastReadFileGrowsWithZerosToTheUsersRecord) {
  b_.AddUser("A");
  b_.AddUser("B");
  b_.AddUser("C");
  b_.AddMessage({.num = 1, .board = 1});
  b_.WriteFile("lastread.bbs", {});
  SetUser("c", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  SetLastRead(1, 1);
  ASSERT_EQ(CloseMsgBase(), 0);
  Bytes want(3 * kLastReadRecSize, 0);
  // Pointers are stored low byte first: the value 1 is one byte 1 at the start of the record,
  // followed by a zero.
  want[2 * kLastReadRecSize] = 1;
  EXPECT_EQ(b_.ReadFile("lastread.bbs"), want);
}

TEST_F(OpenBaseTest, WithoutAUserRecordZeroIsUsedAndUsersBbsLeftAlone) {
  LayOutTwoBoards();
  b_.SetLastRead(0, 1, 10);
  b_.SetLastRead(1, 1, 300);
  const Bytes users = b_.ReadFile(kUsersFileName);
  SetUser("", true, false);
  const int reads = host_->Count(FileOp::kRead);
  ASSERT_EQ(OpenMsgBase(), 0);
  // msgidx.bbs, msginfo.bbs and lastread.bbs; never users.bbs.
  EXPECT_EQ(host_->Count(FileOp::kRead) - reads, 3);
  // 10 comes from record 0; the 300 in record 1 belongs to a user and must not be used.
  EXPECT_EQ(GetLastRead(1), 10);
  SetLastRead(1, 300);
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_EQ(b_.ReadLastRead(0)[0], 300);
  EXPECT_EQ(b_.ReadFile(kUsersFileName), users);
}

// At the close, HighMsgRead in users.bbs is compared with the 17 found at the open, and 17 is
// written only over a smaller value. So 5 becomes 17, while 17 and 30 cost no write. 40000 must
// stay too: taken as signed it would be -25536, look smaller than 17 and be overwritten.
TEST_F(OpenBaseTest, HighMsgReadIsPutBackOnlyWhenLoweredMeanwhile) {
  struct Case {
    std::uint16_t meanwhile;
    std::uint16_t after_close;
  };
  for (const Case& c :
       {Case{17, 17}, Case{5, 17}, Case{30, 30}, Case{40000, 40000}}) {
    SCOPED_TRACE(c.meanwhile);
    ResetProgramState();
    BaseBuilder b;
    b.AddUser("Sysop", 3);
    b.AddUser("CoSysop", 17);
    b.AddUser("Other", 9);
    SetDataPath(b.Dir());
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    // The change is made between open and close, as another program would make it while this one
    // has the base open.
    UserRec changed = b.ReadUser(1);
    changed.SetHighMsgRead(c.meanwhile);
    Bytes users = b.ReadFile(kUsersFileName);
    std::copy(changed.Raw.begin(), changed.Raw.end(),
              users.begin() + kUserRecSize);
    b.WriteFile(kUsersFileName, users);
    const int writes = host_->Count(FileOp::kWrite);
    ASSERT_EQ(CloseMsgBase(), 0);
    // No pointer was set, so a write counted here can only be the one to users.bbs.
    EXPECT_EQ(host_->Count(FileOp::kWrite) - writes,
              c.after_close == c.meanwhile ? 0 : 1);
    // Two bytes of the user's record may differ; the rest of it and the records of the users
    // before and after must come through unchanged.
    Bytes want = users;
    PutUint16(std::span(want).subspan(kUserRecSize), kUserHighMsgReadAt,
              c.after_close);
    EXPECT_EQ(b.ReadFile(kUsersFileName), want);
  }
}

// 40000 does not fit the signed 16-bit number in which FindUser hands the value over. What was
// kept at the open is then no measure to restore from, and the 5 stays although it is lower than
// what the file held.
TEST_F(OpenBaseTest, StoredHighMsgReadAbove32767IsNeverWrittenBack) {
  b_.AddUser("Sysop", 40000);
  SetUser("Sysop", false, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  UserRec lowered = b_.ReadUser(0);
  lowered.SetHighMsgRead(5);
  b_.WriteFile(kUsersFileName, Bytes(lowered.Raw.begin(), lowered.Raw.end()));
  ASSERT_EQ(CloseMsgBase(), 0);
  EXPECT_EQ(b_.ReadUser(0).HighMsgRead(), 5);
}

// The pointer of board n is entry n - 1, so without the range check board 0 would fall before the
// array and 201 behind it. A refused call must not mark the pointers dirty either, as that would
// cause a store at the close.
TEST_F(OpenBaseTest, PointersOfBoardsOutside1To200DoNotExist) {
  LayOutTwoBoards();
  SetUser("Sysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  const LastReadRec before = Base().LastReadPtrs;
  SetLastRead(0, 5);
  SetLastRead(201, 5);
  EXPECT_FALSE(Base().LastReadDirty);
  EXPECT_EQ(Base().LastReadPtrs, before);
  EXPECT_EQ(GetLastRead(0), 0);
  EXPECT_EQ(GetLastRead(255), 0);
}

// The close goes on past failures, so that files and index memory are released in any case. When
// two steps fail, the later one decides the result: the close error of msginfo.bbs replaces the
// write error of lastread.bbs.
TEST_F(OpenBaseTest, CloseReportsFailuresAndStillReleasesTheIndex) {
  LayOutTwoBoards();
  SetUser("Sysop", true, true);
  ASSERT_EQ(OpenMsgBase(), 0);
  // Needed to mark the pointers dirty; otherwise the close would not write and the failing write
  // below would never come up.
  SetLastRead(1, 10);
  host_->FailNth(FileOp::kWrite, 1, kDosWriteShort);  // lastread.bbs
  // users.bbs closes first (1), then msgidx.bbs (2), msginfo.bbs (3) ...
  host_->FailNth(FileOp::kClose, 3, kDosHardwareFailure);
  EXPECT_EQ(CloseMsgBase(), kDosHardwareFailure);
  EXPECT_FALSE(Base().BaseOpen);
  EXPECT_EQ(Base().IdxCount, 0);
  EXPECT_EQ(Base().IdxCapacity, 0);
  EXPECT_TRUE(Base().IdxTable.empty());
  for (const RecordFile& f : Base().BaseFiles) EXPECT_FALSE(f.IsOpen());

  // The same write failure without a second one is returned itself. That the base opens again also
  // shows that the failed close left nothing behind.
  ASSERT_EQ(OpenMsgBase(), 0);
  SetLastRead(1, 10);
  host_->FailNth(FileOp::kWrite, 1, kDosWriteShort);
  EXPECT_EQ(CloseMsgBase(), kDosWriteShort);
}

TEST_F(OpenBaseTest, IndexReadFailureIsReturned) {
  LayOutTwoBoards();
  SetUser("", true, false);
  // Without a user, users.bbs is not read, so the first read is that of msgidx.bbs. Its failure
  // comes back as a code, unlike a failing size test of the same file, which stops the program.
  host_->FailNth(FileOp::kRead, 1, kDosHardwareFailure);
  EXPECT_EQ(OpenMsgBase(), kDosHardwareFailure);
  EXPECT_FALSE(Base().BaseOpen);
  // The odd byte behind the third record is passed over: a cut index opens with the entries that
  // are whole.
  b_.TruncateFile("msgidx.bbs", 3 * kMsgIdxSize + 1);  // 3 whole records
  EXPECT_EQ(OpenMsgBase(), 0);
  EXPECT_EQ(Base().IdxCount, 3);
}

// The failures that end the program with a run-time error instead of a
// result code.
TEST_F(OpenBaseTest, FailuresThatStopTheProgram) {
  struct Case {
    const char* what;
    FileOp op;
    // Counted per kind of operation from the start of the open. For CoSysop in record 1, reads 1
    // and 2 and size tests 1 and 2 go to users.bbs, which makes read 4 msginfo.bbs and size test 3
    // msgidx.bbs.
    int nth;
    const char* console;
  };
  // With user CoSysop: users.bbs is read twice (size test each time), then
  // msgidx.bbs, msginfo.bbs, lastread.bbs, current.bbs.
  const Case cases[] = {
      {"users.bbs close", FileOp::kClose, 1,
       "Runtime error 162 at users.bbs close.\r\n"},
      {"msgidx.bbs size", FileOp::kSize, 3,
       "Runtime error 162 at msgidx.bbs size.\r\n"},
      {"msginfo.bbs read", FileOp::kRead, 4,
       "Runtime error 162 at msginfo.bbs read.\r\n"},
      {"lastread.bbs read", FileOp::kRead, 5,
       "Runtime error 162 at lastread.bbs read.\r\n"},
      {"current.bbs read", FileOp::kRead, 6,
       "Runtime error 162 at current.bbs read.\r\n"},
  };
  LayOutTwoBoards();
  b_.SetLastRead(1, 1, 10);
  b_.SetCurrent(1, 1, 10);
  const FileSnapshot before = b_.Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A stop breaks off in the middle of an open, so the state has to be cleared before the next
    // case can start from a closed base.
    ResetProgramState();
    SetDataPath(b_.Dir());
    host_->ClearConsole();
    SetUser("CoSysop", true, true);
    host_->FailNth(c.op, c.nth, kDosHardwareFailure);
    EXPECT_EQ(StopCode([&] { (void)OpenMsgBase(); }), kDosHardwareFailure);
    EXPECT_EQ(host_->Console(), c.console);
    EXPECT_FALSE(Base().BaseOpen);
  }
  EXPECT_EQ(b_.Snapshot(), before);
}

// The close deals with users.bbs before lastread.bbs. When the program stops at that first step,
// the exit handler does run, but it does not make up for the store: the pointer set to 299 is lost
// and the file keeps 10.
TEST_F(OpenBaseTest, StopInsideCloseLeavesLastReadUnwritten) {
  LayOutTwoBoards();
  b_.SetLastRead(1, 1, 10);
  const FileSnapshot before = b_.Snapshot();
  // Has to come before SetDataPath, because it sets the data path to the current directory.
  InitMsgBase();
  SetDataPath(b_.Dir());
  SetUser("CoSysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  SetLastRead(1, 299);
  host_->FailNth(FileOp::kRead, 1, kDosHardwareFailure);  // users.bbs
  EXPECT_EQ(StopCode([&] { (void)CloseMsgBase(); }), kDosHardwareFailure);
  EXPECT_EQ(host_->Console(), "Runtime error 162 at users.bbs read.\r\n");
  EXPECT_EQ(b_.Snapshot(), before);
}

// As with a failing read, trouble in users.bbs stops the program before lastread.bbs is reached,
// so the 300 set here is never stored.
TEST_F(OpenBaseTest, UsersBbsWriteOrCloseFailureInsideCloseStopsTheProgram) {
  for (FileOp op : {FileOp::kWrite, FileOp::kClose}) {
    SCOPED_TRACE(op == FileOp::kWrite ? "write" : "close");
    ResetProgramState();
    BaseBuilder b;
    b.AddUser("Sysop", 3);
    b.AddUser("CoSysop", 17);
    b.AddMessage({.num = 10, .board = 1});
    b.AddMessage({.num = 300, .board = 1});
    b.SetLastRead(1, 1, 10);
    InitMsgBase();
    SetDataPath(b.Dir());
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    SetLastRead(1, 300);
    // Lowered meanwhile, so the close writes the user's record back.
    UserRec lowered = b.ReadUser(1);
    lowered.SetHighMsgRead(5);
    Bytes users = b.ReadFile(kUsersFileName);
    std::copy(lowered.Raw.begin(), lowered.Raw.end(),
              users.begin() + kUserRecSize);
    b.WriteFile(kUsersFileName, users);
    const Bytes last_read = b.ReadFile("lastread.bbs");
    host_->ClearConsole();
    // The first write and the first close inside CloseMsgBase both belong to users.bbs, so one
    // count serves for both cases.
    host_->FailNth(op, 1, kDosHardwareFailure);
    EXPECT_EQ(StopCode([&] { (void)CloseMsgBase(); }), kDosHardwareFailure);
    EXPECT_EQ(host_->Console(),
              op == FileOp::kWrite
                  ? "Runtime error 162 at users.bbs write.\r\n"
                  : "Runtime error 162 at users.bbs close.\r\n");
    EXPECT_EQ(b.ReadFile("lastread.bbs"), last_read);
  }
}

// An exit handler is a plain function here and cannot capture a local variable, hence the flag at
// namespace scope.
bool previous_handler_ran = false;
void PreviousHandler() { previous_handler_ran = true; }

TEST_F(OpenBaseTest, ExitHandlerClosesABaseStillOpen) {
  LayOutTwoBoards();
  b_.SetLastRead(1, 1, 10);
  for (bool set_last_read : {false, true}) {
    SCOPED_TRACE(set_last_read);
    ResetProgramState();
    previous_handler_ran = false;
    host_->SetCurrentDir("/home/Bbs");
    // Installed before InitMsgBase, so that the base's own handler is put in front of it and has
    // to pass control on to it.
    host_->SetExitProc(PreviousHandler);
    InitMsgBase();
    // The current directory is taken with its case unchanged and gets a slash at the end.
    EXPECT_EQ(Base().DataPath, "/home/Bbs/");
    EXPECT_TRUE(Base().UserName.empty());
    EXPECT_FALSE(Base().UseLastRead);

    SetDataPath(b_.Dir());
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    if (set_last_read) SetLastRead(1, 299);
    EXPECT_EQ(StopCode([&] { host_->Exit(0); }), 0);
    EXPECT_TRUE(previous_handler_ran);
    EXPECT_FALSE(Base().BaseOpen);
    for (const RecordFile& f : Base().BaseFiles) EXPECT_FALSE(f.IsOpen());
    // The handler stores a pointer just as a normal close does: 299 lies below the board's
    // highest, 300, and is written as set. The pass without SetLastRead runs first and leaves the
    // 10 in place.
    EXPECT_EQ(b_.ReadLastRead(1)[0], set_last_read ? 299 : 10);
  }
}

// After a normal close the handler must not touch a file again, which the unchanged count of opens
// shows more strictly than the contents alone.
TEST_F(OpenBaseTest, ExitHandlerLeavesAClosedBaseAlone) {
  LayOutTwoBoards();
  b_.SetLastRead(1, 1, 10);
  const FileSnapshot before = b_.Snapshot();
  InitMsgBase();
  SetDataPath(b_.Dir());
  SetUser("CoSysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  SetLastRead(1, 299);
  ASSERT_EQ(CloseMsgBase(), 0);
  const FileSnapshot closed = b_.Snapshot();
  EXPECT_NE(closed, before);
  const int opens = host_->Count(FileOp::kOpen);
  EXPECT_THROW(host_->Exit(0), ExitCalled);
  EXPECT_EQ(host_->Count(FileOp::kOpen), opens);
  EXPECT_EQ(b_.Snapshot(), closed);
}

}  // namespace
}  // namespace kivran

namespace kivran {
namespace {

TEST_F(OpenBaseTest, FailuresSayWhatFailedOnWhichFile) {
  // Called before the first file is laid out, so that the directory holds upper-case names and the
  // messages can be checked for quoting the name found.
  b_.UpperCaseNames();
  LayOutTwoBoards();
  b_.CreateBaseFiles();
  // The file has to exist for its name to be found in upper case; an empty one is enough.
  b_.WriteFile("lastread.bbs", {});
  const std::string dir = b_.Dir() + "/";
  SetUser("Sysop", true, false);
  // users.bbs, then the five base files, then lastread.bbs: the name as
  // found in the directory.
  host_->FailNth(FileOp::kOpen, 7, kDosAccessDenied);
  EXPECT_EQ(OpenMsgBase(), kDosAccessDenied);
  EXPECT_EQ(LastBaseFailure(), "access denied: LASTREAD.BBS in " + dir);
  ResetProgramState();

  // Given without a slash at the end; the message shows the path with it.
  SetDataPath(dir + "nothere");
  SetUser("Sysop", true, false);
  EXPECT_EQ(OpenMsgBase(), kDosPathNotFound);
  EXPECT_EQ(LastBaseFailure(), "path not found: " + dir + "nothere/");
  ResetProgramState();

  SetDataPath(dir);
  SetUser("Nobody Here", true, false);
  EXPECT_EQ(OpenMsgBase(), kUnknownUser);
  EXPECT_EQ(LastBaseFailure(), "Nobody Here is not in USERS.BBS in " + dir);

  SetUser("Sysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  // A successful open clears the cause left by the failed one before it.
  EXPECT_EQ(LastBaseFailure(), "");
  SetLastRead(1, 10);
  host_->FailNth(FileOp::kWrite, 1, kDosWriteShort);
  EXPECT_EQ(CloseMsgBase(), kDosWriteShort);
  // Failures of a close name the step, the file and the directory, then the text of the code with
  // its number in parentheses.
  EXPECT_EQ(LastBaseFailure(),
            "storing the pointer in LASTREAD.BBS in " + dir + ": " +
                std::string(DosCodeText(kDosWriteShort)) + " (101)");
  ASSERT_EQ(OpenMsgBase(), 0);
  // users.bbs closes first, then msgidx.bbs, msginfo.bbs ...
  host_->FailNth(FileOp::kClose, 3, kDosHardwareFailure);
  EXPECT_EQ(CloseMsgBase(), kDosHardwareFailure);
  EXPECT_EQ(LastBaseFailure(),
            "closing MSGINFO.BBS in " + dir + ": " +
                std::string(DosCodeText(kDosHardwareFailure)) + " (162)");
}

TEST_F(OpenBaseTest, UserIsFoundInAReadOnlyUsersBbs) {
  LayOutTwoBoards();
  // The lookup has to open users.bbs for reading only; asking for write access as well would fail
  // on mode 0444.
  std::filesystem::permissions(b_.Dir(), std::filesystem::perms(0755));
  std::filesystem::permissions(b_.Path(kUsersFileName),
                               std::filesystem::perms(0444));
  // Where rights hold (as root, a child that has given them up).
  const int found = RunUnprivileged([&] {
    std::int32_t rec = -1;
    std::int16_t high = 0;
    std::int16_t r = FindUser("cosysop", &rec, &high);
    return r == 0 && rec == 1 && high == 17 ? 0 : 1;
  });
  EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace kivran

namespace kivran {
namespace {

// Another run stores CoSysop's record while this one has the base open: the
// store keeps what it moved, and this run's own board gets the larger of
// the two, lowered to the board's highest message.
TEST_F(OpenBaseTest, TheStoreKeepsWhatAnotherRunMovedMeanwhile) {
  struct Case {
    const char* name;
    // Empty means that the other run left the board's entry as it was when this run read it.
    std::optional<std::int16_t> other1, other2;  // moved by the other run
    std::int16_t want1, want2;
  };
  // Board 1 is this run's own, set to 100. Against 250 the larger value wins, against 50 the 100
  // stays, and 5000 is taken as the larger but lowered to 300. Board 2 was not set here, so 200
  // and even 5000 are written as found, while an untouched 3 is replaced by the 11 it was raised
  // to at the open.
  const Case cases[] = {
      {"alone", {}, {}, 100, 11},
      {"another board moved", {}, 200, 100, 200},
      {"another board moved past its highest", {}, 5000, 100, 5000},
      {"own board moved further", 250, {}, 250, 11},
      {"own board moved less far", 50, {}, 100, 11},
      {"own board moved past its highest", 5000, {}, 300, 11},
  };
  LayOutTwoBoards();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProgramState();
    SetDataPath(b_.Dir());
    // The close of the case before has rewritten the record, so the starting values are laid out
    // anew each time.
    b_.SetLastRead(1, 1, 10);
    b_.SetLastRead(1, 2, 3);  // below board 2's lowest: raised to 11
    b_.SetLastRead(1, 4, 5);  // an empty board: lowered to 0
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    SetLastRead(1, 100);
    if (c.other1) b_.SetLastRead(1, 1, *c.other1);
    if (c.other2) b_.SetLastRead(1, 2, *c.other2);
    ASSERT_EQ(CloseMsgBase(), 0);
    // The whole record is compared. Board 4 is expected as 0: nobody moved its 5, so it gets this
    // run's own value for an empty board.
    LastReadRec want{};
    want[0] = c.want1;
    want[1] = c.want2;
    EXPECT_EQ(b_.ReadLastRead(1), want);
  }
}

// The store waits for a base lock that another program holds as a post
// waits, and fails naming it; at a stop it tries once and leaves the
// record alone (each post already stored its own pointer).
TEST_F(OpenBaseTest, TheStoreTakesTheBaseLock) {
  LayOutTwoBoards();
  b_.SetLastRead(1, 1, 10);
  const FileSnapshot before = b_.Snapshot();
  // A lock of this kind belongs to the open file and not to the process, so it stands in the way
  // of the base lock even though both are taken in the same process.
  RangeLockHolder other(b_.Path("msginfo.bbs"), kBaseLockStart, kBaseLockLength,
                        RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  for (const bool at_stop : {false, true}) {
    SCOPED_TRACE(at_stop ? "at a stop" : "at the end");
    ResetProgramState();
    SetDataPath(b_.Dir());
    InitMsgBase();
    // Set once more because InitMsgBase has put the data path back to the current directory.
    SetDataPath(b_.Dir());
    SetUser("CoSysop", true, false);
    // Opening succeeds while the other lock is held: the lock is needed for the store, not for the
    // open.
    ASSERT_EQ(OpenMsgBase(), 0);
    SetLastRead(1, 299);
    const std::size_t pauses = host_->Pauses().size();
    if (at_stop) {
      EXPECT_EQ(StopCode([&] { host_->Exit(255); }), 255);
      // No pause at all means one try and no waiting, so a stop is not held up by another program.
      EXPECT_EQ(host_->Pauses().size(), pauses);
    } else {
      EXPECT_EQ(CloseMsgBase(), kDosAccessDenied);
      EXPECT_EQ(host_->Pauses().size(), pauses + kBaseLockAttempts);
      EXPECT_EQ(LastBaseFailure(),
                "storing the pointer in lastread.bbs in " + b_.Dir() +
                    "/: taking the base lock on msginfo.bbs in " + b_.Dir() +
                    "/: another program (the BBS or a mail tool) held it for "
                    "20 seconds, and mbunlock.now did not make it let go (5)");
    }
    FileSnapshot now = b_.Snapshot();
    // Waiting asks the holder to let go through this file, which may remain in the directory; the
    // other files must be as before.
    now.erase("mbunlock.now");
    EXPECT_EQ(now, before);
  }
}

// The store at the end waits out the lock's rest after the run's last
// holding, as the next post would, with the lock free meanwhile: 100 ms
// after a holding let go for its time, 1,100 ms after one let go for
// mbunlock.now, less what has passed since. At a stop it does not rest.
TEST_F(OpenBaseTest, TheStoreRestsAfterAHoldingAsAPostDoes) {
  struct Case {
    const char* name;
    bool request;   // let go for mbunlock.now, not for its time
    int passed_ms;  // between the let-go and the close
    bool at_stop;
    std::vector<std::uint16_t> pauses;
  };
  // The pause is the rest less the time already passed: 100 - 40 = 60 ms. After 1,100 of 1,100 ms
  // nothing remains and no pause is made.
  const Case cases[] = {
      {"let go for its time", false, 0, false, {100}},
      {"let go for mbunlock.now", true, 0, false, {1100}},
      {"part of the rest passed", false, 40, false, {60}},
      {"the rest passed", true, 1100, false, {}},
      {"at a stop", true, 0, true, {}},
  };
  LayOutTwoBoards();
  const auto old_time =
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProgramState();
    InitMsgBase();  // the exit handler, for the stop
    SetDataPath(b_.Dir());
    b_.SetLastRead(1, 1, 10);
    b_.WriteFile("mbunlock.now", {});
    // Dated an hour back, the file is there before the lock is taken and does not count as a
    // request; only a later change of its time does.
    std::filesystem::last_write_time(b_.Path("mbunlock.now"), old_time);
    SetUser("CoSysop", true, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    // The fake clock stands at 1000 when the holding begins. One that ends for its time is let go
    // at 1250, 250 ms later.
    host_->SetMonotonicMs(1000);
    ASSERT_EQ(TakeKeptBaseLock(), 0);
    if (c.request) {
      std::filesystem::last_write_time(b_.Path("mbunlock.now"),
                                       old_time + std::chrono::minutes(1));
      host_->SetMonotonicMs(1001);  // looked at once a millisecond
      ASSERT_TRUE(HoldingDue(/*look_at_request=*/true));
      LetGoOfBaseLock();
    } else {
      host_->SetMonotonicMs(1250);
      ASSERT_TRUE(LetGoOfBaseLockWhenDue());
    }
    // Sets how long ago the lock was let go when the close begins: for 40 ms after a timed holding
    // the clock reads 1290.
    host_->SetMonotonicMs((c.request ? 1001 : 1250) + c.passed_ms);
    SetLastRead(1, 299);
    const std::size_t before = host_->Pauses().size();
    bool free_at_rest = true;
    // During each pause another holder tries for the lock and gives it back when the function
    // ends. If the store kept the lock while resting, the try would fail.
    host_->OnPause([&](int) {
      RangeLockHolder other(b_.Path("msginfo.bbs"), kBaseLockStart,
                            kBaseLockLength, RangeLockHolder::Kind::kOfd);
      // Joined with the earlier result, so one failed try in any pause is not covered up by a
      // later success.
      free_at_rest = free_at_rest && other.Held();
    });
    if (c.at_stop) {
      EXPECT_EQ(StopCode([&] { host_->Exit(255); }), 255);
    } else {
      EXPECT_EQ(CloseMsgBase(), 0) << LastBaseFailure();
    }
    // The function refers to variables of this pass of the loop and must not be called after they
    // are gone.
    host_->OnPause(nullptr);
    EXPECT_EQ(std::vector<std::uint16_t>(host_->Pauses().begin() + before,
                                         host_->Pauses().end()),
              c.pauses);
    EXPECT_TRUE(free_at_rest);
    // Expected in every case, the stop included: skipping the rest does not mean skipping the
    // store.
    EXPECT_EQ(b_.ReadLastRead(1)[0], 299);
  }
}

// The pointer read again before a post tells a message answered elsewhere
// only when another run or program moved it there: the value this run read
// or wrote itself never counts.
TEST_F(OpenBaseTest, HandledElsewhereWhenAnotherMovedThePointerThereOrPast) {
  LayOutTwoBoards();
  // In memory this is lowered to 300, but the file still says 5000. The comparison has to use the
  // value as read; measured against 300, the run would take its own reading for another's move.
  b_.SetLastRead(1, 1, 5000);  // above the highest: this run's own reading
  SetUser("CoSysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
  // Starts as true, so the false expected next has to come from the call.
  bool handled = true;
  ASSERT_EQ(HandledElsewhere(1, 300, &handled), 0);
  EXPECT_FALSE(handled);
  // Now the file differs from the 5000 this run knows, which counts as a move by another. The
  // pointer covers messages up to and including itself: 299 and 300 are handled, 301 is not.
  b_.SetLastRead(1, 1, 300);
  for (const auto& [msg, want] : std::vector<std::pair<std::int16_t, bool>>{
           {299, true}, {300, true}, {301, false}}) {
    ASSERT_EQ(HandledElsewhere(1, msg, &handled), 0);
    EXPECT_EQ(handled, want) << msg;
  }
  // The file is not changed here. The call makes 300 the value this run last knew, so the same
  // pointer that meant "handled elsewhere" a moment ago no longer does.
  NotePointerStored(1, 300);  // this run's own post wrote it
  ASSERT_EQ(HandledElsewhere(1, 300, &handled), 0);
  EXPECT_FALSE(handled);
  ASSERT_EQ(CloseMsgBase(), 0);
}

}  // namespace
}  // namespace kivran

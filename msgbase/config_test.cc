// Loading Quickcfg.Dat and the board table of MSGCFG.DAT.
#include "msgbase/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_state.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"
#include "testing/unprivileged.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture for tests that build configuration files with b_, run ReadConfig and compare the result
// with the bytes on disk. Boards() is one static table for the whole process and ReadConfig never
// clears it, so tests that expect zeros in it depend on starting from an empty table.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProgramState();
    SetDataPath(b_.Dir());
  }
  void TearDown() override { ResetProgramState(); }

  // The board table as MSGCFG.DAT holds it for boards 1..n.
  void ExpectBoardsFromFile(int n) {
    const Bytes file = b_.ReadFile(kMsgCfgFileName);
    // Goes through the whole table, not just the first n entries, so a record stored past board n
    // fails too. With n = 0 the file's bytes are never indexed, which lets an empty file be
    // checked.
    for (int board = 1; board <= kBoardCount; ++board) {
      SCOPED_TRACE(board);
      Bytes want(kBoardRecSize, 0);
      if (board <= n) {
        // Board 3, for example, is compared with bytes 2 * kBoardRecSize up to 3 * kBoardRecSize.
        want.assign(file.begin() + (board - 1) * kBoardRecSize,
                    file.begin() + board * kBoardRecSize);
      }
      const auto& raw = Boards()[board - 1].Raw;
      EXPECT_EQ(Bytes(raw.begin(), raw.end()), want);
    }
  }

  ScopedFakeHost host_;
  BaseBuilder b_;
};

TEST_F(ReadConfigTest, LoadsTheConfigurationAndTenBoards) {
  b_.SetConfig("Our Origin", 2, 500, 1, 0, "Sysop");
  b_.SetBoardType(3, kBoardTypeEchomail);
  b_.SetBoardType(10, kBoardTypeNetmail);
  QuickCfg cfg;
  ASSERT_EQ(ReadConfig(cfg), 0);
  const Bytes file = b_.ReadFile(kQuickCfgFileName);
  EXPECT_EQ(Bytes(cfg.Raw.begin(), cfg.Raw.end()), file);
  EXPECT_EQ(cfg.OriginText(), "Our Origin");
  ExpectBoardsFromFile(10);
  EXPECT_EQ(Boards()[2].BoardType(), kBoardTypeEchomail);
  EXPECT_EQ(Boards()[9].BoardType(), kBoardTypeNetmail);
  // Index 10 is board 11, one past the highest board set above.
  EXPECT_EQ(Boards()[10].BoardType(), 0);
}

// The failed open returns before ReadBoards is reached. Both fills are non-zero so that the
// outcomes can be told apart: the 0xEE in cfg must give way to zeros, since ReadConfig clears cfg
// before opening, while the 0x5A in the table must survive.
TEST_F(ReadConfigTest, MissingQuickCfgIsTwoAndLeavesTheBoardsAlone) {
  b_.SetBoardType(4, kBoardTypeEchomail);
  BoardRec marked;
  marked.Raw.fill(0x5A);
  Boards().fill(marked);
  QuickCfg cfg;
  cfg.Raw.fill(0xEE);
  EXPECT_EQ(ReadConfig(cfg), kDosFileNotFound);
  EXPECT_EQ(cfg.Raw, QuickCfg{}.Raw);
  for (const BoardRec& board : Boards()) EXPECT_EQ(board.Raw, marked.Raw);
  EXPECT_FALSE(b_.Exists(kQuickCfgFileName));  // never created
}

TEST_F(ReadConfigTest, ShortQuickCfgIsOneHundredWithTheBytesItHolds) {
  b_.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  b_.TruncateFile(kQuickCfgFileName, 1300);
  b_.SetBoardType(1, kBoardTypeEchomail);
  QuickCfg cfg;
  EXPECT_EQ(ReadConfig(cfg), kDosReadShort);
  const Bytes file = b_.ReadFile(kQuickCfgFileName);
  Bytes want = file;
  // Past the 1300 bytes held, cfg keeps the zeros it was given before the read.
  want.resize(kQuickCfgSize, 0);
  EXPECT_EQ(Bytes(cfg.Raw.begin(), cfg.Raw.end()), want);
  EXPECT_EQ(Boards()[0].BoardType(), 0);  // MSGCFG.DAT not read
}

TEST_F(ReadConfigTest, LongerQuickCfgGivesItsFirstRecord) {
  b_.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  Bytes file = b_.ReadFile(kQuickCfgFileName);
  Bytes longer = file;
  longer.resize(kQuickCfgSize + 100, 0x77);
  b_.WriteFile(kQuickCfgFileName, longer);
  // An empty board table loads with 0; without the file, ReadConfig would answer 2 and hide the
  // result for Quickcfg.Dat.
  b_.WriteFile(kMsgCfgFileName, {});
  QuickCfg cfg;
  EXPECT_EQ(ReadConfig(cfg), 0);
  EXPECT_EQ(Bytes(cfg.Raw.begin(), cfg.Raw.end()), file);
}

TEST_F(ReadConfigTest, BoardTableCodes) {
  b_.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  QuickCfg cfg;

  // Missing: 2.
  EXPECT_EQ(ReadConfig(cfg), kDosFileNotFound);
  EXPECT_FALSE(b_.Exists(kMsgCfgFileName));

  // Empty: 0, every board local.
  b_.WriteFile(kMsgCfgFileName, {});
  EXPECT_EQ(ReadConfig(cfg), 0);
  ExpectBoardsFromFile(0);

  // Ten whole records and part of an eleventh: 100, boards 1..10 loaded.
  b_.SetBoardType(10, kBoardTypeEchomail);
  b_.SetBoardType(11, kBoardTypeNetmail);
  // The 60 bytes left over make the result 100, but only after the ten whole records were copied;
  // board 11 must stay zero.
  b_.TruncateFile(kMsgCfgFileName, 10 * kBoardRecSize + 60);
  Boards().fill(BoardRec{});
  EXPECT_EQ(ReadConfig(cfg), kDosReadShort);
  ExpectBoardsFromFile(10);
}

TEST_F(ReadConfigTest, RecordsBeyondTheTwoHundredthAreNotRead) {
  b_.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  b_.SetBoardType(200, kBoardTypeEchomail);
  b_.SetBoardType(201, kBoardTypeNetmail);
  const int reads_before = host_->Count(FileOp::kRead);
  QuickCfg cfg;
  // The size is capped at 200 whole records before the remainder is taken, so record 201 does not
  // count as a partial one and the answer is 0.
  EXPECT_EQ(ReadConfig(cfg), 0);
  // Quickcfg.Dat, then the whole board table in one read.
  EXPECT_EQ(host_->Count(FileOp::kRead) - reads_before, 1 + 1);
  ExpectBoardsFromFile(200);
  EXPECT_EQ(Boards()[199].BoardType(), kBoardTypeEchomail);
}

TEST_F(ReadConfigTest, FailingBoardReadIsItsCodeAndLoadsNoBoard) {
  b_.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  b_.SetBoardType(6, kBoardTypeEchomail);
  host_->FailNth(FileOp::kRead, 2, kDosHardwareFailure);  // the board table
  QuickCfg cfg;
  EXPECT_EQ(ReadConfig(cfg), kDosHardwareFailure);
  // The records are read into a separate buffer and copied to the table only after the read
  // succeeds.
  ExpectBoardsFromFile(0);
}

TEST_F(ReadConfigTest, BothFilesAreOpenedReadOnly) {
  b_.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  b_.SetBoardType(3, kBoardTypeEchomail);
  const std::size_t before = host_->OpenCalls().size();
  QuickCfg cfg;
  ASSERT_EQ(ReadConfig(cfg), 0);
  const auto& opens = host_->OpenCalls();
  ASSERT_EQ(opens.size() - before, 2u);
  for (std::size_t i = before; i < opens.size(); ++i) {
    SCOPED_TRACE(opens[i].path);
    EXPECT_FALSE(opens[i].writable);
    EXPECT_FALSE(opens[i].create);
  }
  // A copy that the running user may read but not write serves as well;
  // as root that takes a user without root's rights.
  for (std::string_view name : {kQuickCfgFileName, kMsgCfgFileName}) {
    ASSERT_EQ(::chmod(b_.Path(name).c_str(), 0444), 0);
  }
  // Another user needs search permission on the directory to reach the files in it.
  ASSERT_EQ(::chmod(b_.Dir().c_str(), 0755), 0);
  const int answer = RunUnprivileged([] {
    QuickCfg child_cfg;
    // The load above already set board 3; clearing the table makes the check below depend on this
    // load.
    Boards().fill(BoardRec{});
    std::int16_t r = ReadConfig(child_cfg);
    // The answer is one number: 0 for success, the low eight bits of a failing code, or 254 when
    // the load succeeds but board 3 is not echomail.
    if (r != 0) return static_cast<int>(r) & 0xFF;
    return Boards()[2].BoardType() == kBoardTypeEchomail ? 0 : 254;
  });
  EXPECT_EQ(answer, 0);
}

TEST_F(ReadConfigTest, FailingCloseOfQuickCfgIsItsCode) {
  b_.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  b_.SetBoardType(1, kBoardTypeEchomail);
  // The first close is that of Quickcfg.Dat. Its read succeeded, so the close's code becomes the
  // result, and ReadConfig returns before the board table is opened.
  host_->FailNth(FileOp::kClose, 1, kDosHardwareFailure);
  QuickCfg cfg;
  EXPECT_EQ(ReadConfig(cfg), kDosHardwareFailure);
  EXPECT_EQ(Boards()[0].BoardType(), 0);
}

TEST_F(ReadConfigTest, UpperCaseFilesOfADosDirectoryAreRead) {
  ResetProgramState();
  BaseBuilder upper;
  upper.UpperCaseNames();
  upper.SetConfig("Origin", 2, 500, 1, 0, "Sysop");
  upper.SetBoardType(2, kBoardTypeEchomail);
  SetDataPath(upper.Dir());
  const FileSnapshot before = upper.Snapshot();
  QuickCfg cfg;
  EXPECT_EQ(ReadConfig(cfg), 0);
  EXPECT_EQ(cfg.OriginText(), "Origin");
  EXPECT_EQ(Boards()[1].BoardType(), kBoardTypeEchomail);
  // Equal snapshots show that loading left the directory as it was.
  EXPECT_EQ(upper.Snapshot(), before);
}

// Runs without the fixture, so it writes types straight into the shared table and clears it itself
// at the end.
TEST(BoardKindOfTest, MapsTheBoardType) {
  const struct {
    std::uint8_t type;
    BoardKind kind;
  } cases[] = {{0, kLocalBoard},    {1, kNetmailBoard}, {2, kLocalBoard},
               {3, kEchomailBoard}, {4, kLocalBoard},   {255, kLocalBoard}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Boards()[199].Raw[BoardRec::kBoardTypeAt] = c.type;
    EXPECT_EQ(BoardKindOf(200), c.kind);
  }
  // Numbers outside 1..200 are no board, whatever the table holds.
  Boards()[0].Raw[BoardRec::kBoardTypeAt] = kBoardTypeNetmail;
  EXPECT_EQ(BoardKindOf(1), kNetmailBoard);
  // Board 0 would index entry -1 and board 201 entry 200, both outside the table; BoardKindOf
  // tests the number before it indexes.
  EXPECT_EQ(BoardKindOf(0), kLocalBoard);
  EXPECT_EQ(BoardKindOf(201), kLocalBoard);
  Boards().fill(BoardRec{});
}

}  // namespace
}  // namespace kivran

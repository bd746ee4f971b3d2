// The builder's files checked byte by byte at offsets worked out by hand, so
// that the tests built on it can trust what it lays out.
#include "testing/base_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A range past the end is a non-fatal failure and gives an empty result, so the caller's
// comparison fails as well and nothing outside the vector is read.
Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
  EXPECT_LE(at + n, b.size());
  if (at + n > b.size()) return {};
  return Bytes(b.begin() + at, b.begin() + at + n);
}

// Checks the half-open range [from, to) without a bounds check, so callers assert the file size
// before they use it.
bool AllZero(const Bytes& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// A user record is 158 bytes, so record 1 starts at offset 158 and two records make 316.
TEST(BaseBuilderTest, UsersGetNameHighMsgReadAndFillerBytes) {
  BaseBuilder b;
  EXPECT_EQ(b.AddUser("Sysop"), 0);
  EXPECT_EQ(b.AddUser("CoSysop", 0x1234), 1);
  Bytes u = b.ReadFile("users.bbs");
  ASSERT_EQ(u.size(), 316u);
  EXPECT_EQ(Slice(u, 158, 8), (Bytes{7, 'C', 'o', 'S', 'y', 's', 'o', 'p'}));
  // The low byte comes first: 0x1234 is stored as 34 12 at 158 + 130 = 288.
  EXPECT_EQ(Slice(u, 158 + 130, 2), (Bytes{0x34, 0x12}));
  EXPECT_EQ(Slice(u, 130, 2), (Bytes{0x00, 0x00}));
  // Bytes 0 to 7 hold the length and the seven letters of CoSysop. From 8 on, only the two
  // HighMsgRead bytes differ from the filler, even inside the unused tail of the name.
  for (std::size_t i = 8; i < 158; ++i) {
    if (i == 130 || i == 131) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(u[158 + i], BaseBuilder::UserFiller(1, i));
    EXPECT_NE(u[158 + i], 0);
  }
  // Equal filler in both records would hide a record written to the wrong slot.
  EXPECT_NE(BaseBuilder::UserFiller(0, 50), BaseBuilder::UserFiller(1, 50));
  EXPECT_EQ(b.ReadUser(1).Name(), "CoSysop");
}

TEST(BaseBuilderTest, ConfigFieldsAtTheirOffsets) {
  BaseBuilder b;
  // Net 500 is 0x01F4, and node -1 checks that a negative address is stored as FF FF.
  b.SetConfig("My BBS", 2, 500, -1, 7, "Jane");
  Bytes c = b.ReadFile("Quickcfg.Dat");
  ASSERT_EQ(c.size(), 2084u);
  EXPECT_EQ(Slice(c, 1236, 7), (Bytes{6, 'M', 'y', ' ', 'B', 'B', 'S'}));
  EXPECT_EQ(Slice(c, 1333, 2), (Bytes{0x02, 0x00}));
  EXPECT_EQ(Slice(c, 1355, 2), (Bytes{0xF4, 0x01}));
  EXPECT_EQ(Slice(c, 1377, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(Slice(c, 1399, 2), (Bytes{0x07, 0x00}));
  EXPECT_EQ(Slice(c, 1443, 5), (Bytes{4, 'J', 'a', 'n', 'e'}));
  EXPECT_EQ(c[0], BaseBuilder::ConfigFiller(0));
  // The text takes 1236 to 1242 (length byte plus six letters), so 1243 is the first byte that
  // must still be filler.
  EXPECT_EQ(c[1243], BaseBuilder::ConfigFiller(1243));
  EXPECT_EQ(c[2083], BaseBuilder::ConfigFiller(2083));
}

TEST(BaseBuilderTest, BoardTableHasOneRecordPerBoardUpToTheHighest) {
  BaseBuilder b;
  // The higher board comes first on purpose: setting board 1 afterwards must neither shorten the
  // file nor lose board 3. Board 2 is never set and must read as type 0.
  b.SetBoardType(3, 3);
  b.SetBoardType(1, 1);
  Bytes m = b.ReadFile("MSGCFG.DAT");
  ASSERT_EQ(m.size(), 3u * 148);
  EXPECT_EQ(m[41], 1);
  EXPECT_EQ(m[148 + 41], 0);
  EXPECT_EQ(m[296 + 41], 3);
  EXPECT_EQ(m[296 + 40], BaseBuilder::BoardFiller(3, 40));
}

TEST(BaseBuilderTest, MessagesFillTheParallelFilesAndTheCounters) {
  BaseBuilder b;
  // 300 characters need two blocks, one of 255 and one of 45.
  std::string text(300, 't');
  EXPECT_EQ(b.AddMessage({.num = 1,
                          .board = 5,
                          .from = "Joe",
                          .to = "Sysop",
                          .subject = "Hi",
                          .date = "12-24-94",
                          .time = "23:59",
                          .attr = 0x60,
                          .text = text}),
            0);
  EXPECT_EQ(b.AddDeleted(5), 1);
  EXPECT_EQ(b.AddMessage({.num = 3,
                          .board = 7,
                          .to = "All",
                          .orig_zone = 2,
                          .orig_net = 500,
                          .orig_node = 1}),
            2);

  // Each entry is three bytes, the number and then the board. The deleted entry's -1 shows as FF
  // FF and keeps its place in the middle.
  EXPECT_EQ(b.ReadFile("msgidx.bbs"),
            (Bytes{0x01, 0x00, 5, 0xFF, 0xFF, 5, 0x03, 0x00, 7}));

  Bytes h = b.ReadFile("msghdr.bbs");
  ASSERT_EQ(h.size(), 3u * 187);
  EXPECT_EQ(Slice(h, 0, 2), (Bytes{0x01, 0x00}));
  EXPECT_EQ(Slice(h, 8, 4), (Bytes{0, 0, 2, 0}));  // StartBlock 0, 2 blocks
  EXPECT_EQ(Slice(h, 24, 3), (Bytes{0x60, 0x00, 5}));
  EXPECT_EQ(Slice(h, 27, 6), (Bytes{5, '2', '3', ':', '5', '9'}));
  EXPECT_EQ(Slice(h, 33, 9),
            (Bytes{8, '1', '2', '-', '2', '4', '-', '9', '4'}));
  // WhoTo comes before WhoFrom. Each takes 36 bytes with its length byte (42 + 36 = 78, 78 + 36 =
  // 114), and Subject's 73 bytes end the record at 187.
  EXPECT_EQ(Slice(h, 42, 6), (Bytes{5, 'S', 'y', 's', 'o', 'p'}));
  EXPECT_EQ(Slice(h, 78, 4), (Bytes{3, 'J', 'o', 'e'}));
  EXPECT_EQ(Slice(h, 114, 3), (Bytes{2, 'H', 'i'}));
  EXPECT_TRUE(AllZero(h, 117, 187));
  // The deleted and the empty message: no blocks, both start at 2.
  EXPECT_EQ(Slice(h, 187 + 8, 4), (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(Slice(h, 374, 2), (Bytes{0x03, 0x00}));
  EXPECT_EQ(Slice(h, 374 + 8, 4), (Bytes{2, 0, 0, 0}));
  // Net 500 and node 1 come first, and orig_zone 2 lands in the last of the six bytes.
  EXPECT_EQ(Slice(h, 374 + 16, 6), (Bytes{0xF4, 0x01, 0x01, 0x00, 0, 2}));

  Bytes t = b.ReadFile("msgtxt.bbs");
  // A block is a length byte plus 255 characters, 256 bytes in all. The second block's text ends
  // at 256 + 45, and the rest of it must be zero.
  ASSERT_EQ(t.size(), 512u);
  EXPECT_EQ(t[0], 255);
  EXPECT_EQ(t[255], 't');
  EXPECT_EQ(t[256], 45);
  EXPECT_EQ(t[256 + 45], 't');
  EXPECT_TRUE(AllZero(t, 256 + 46, 512));
  EXPECT_EQ(b.ReadText(0), text);

  Bytes ti = b.ReadFile("msgtoidx.bbs");
  ASSERT_EQ(ti.size(), 3u * 36);
  // No to_idx was given, so the third record, at 2 * 36 = 72, takes its name from the to field.
  EXPECT_EQ(Slice(ti, 72, 4), (Bytes{3, 'A', 'l', 'l'}));
  EXPECT_TRUE(AllZero(ti, 76, 108));

  Bytes i = b.ReadFile("msginfo.bbs");
  ASSERT_EQ(i.size(), 406u);
  // Lowest 1, highest 3, total 2: the deleted message between them is not counted.
  EXPECT_EQ(Slice(i, 0, 6), (Bytes{1, 0, 3, 0, 2, 0}));
  // Board n has its counter at 6 + 2 * (n - 1), so board 5 is at 14 and board 7 at 18. 200 boards
  // end the file at 406.
  EXPECT_EQ(Slice(i, 6 + 8, 2), (Bytes{1, 0}));   // board 5
  EXPECT_EQ(Slice(i, 6 + 12, 2), (Bytes{1, 0}));  // board 7
  EXPECT_TRUE(AllZero(i, 6, 14));
  EXPECT_TRUE(AllZero(i, 16, 18));
  EXPECT_TRUE(AllZero(i, 20, 406));
}

TEST(BaseBuilderTest, CountersFollowLiveCountedMessagesUntilOverridden) {
  BaseBuilder b;
  // Counting the deleted message would make LowMsg 1, and counting the uncounted one would make
  // HighMsg 9.
  b.AddDeleted({.num = 1, .board = 2});
  b.AddMessage({.num = 4, .board = 2});
  b.AddMessage({.num = 9, .board = 2, .counted = false});
  MsgInfo i = b.ReadMsgInfo();
  EXPECT_EQ(i.LowMsg, 4);
  EXPECT_EQ(i.HighMsg, 4);
  EXPECT_EQ(i.TotalMsgs, 1);
  // ActiveMsgs is indexed from zero, so board 2 is entry 1.
  EXPECT_EQ(i.ActiveMsgs[1], 1);

  MsgInfo over;
  over.HighMsg = 41;
  b.SetMsgInfo(over);
  b.AddMessage({.num = 10, .board = 2});
  EXPECT_EQ(Slice(b.ReadFile("msginfo.bbs"), 0, 8),
            (Bytes{0, 0, 41, 0, 0, 0, 0, 0}));
  // The index still gets all four messages, whether deleted, uncounted or added after the
  // override.
  EXPECT_EQ(b.ReadIndex().size(), 4u);
}

TEST(BaseBuilderTest, PointersGrowTheFileWithZeros) {
  BaseBuilder b;
  // A pointer record is 200 two-byte words. Record 2, board 200 lies at 2 * 400 + 199 * 2 = 1198,
  // the last word of a 1200-byte file.
  b.SetLastRead(2, 200, 7);
  Bytes l = b.ReadFile("lastread.bbs");
  ASSERT_EQ(l.size(), 1200u);
  EXPECT_EQ(Slice(l, 1198, 2), (Bytes{7, 0}));
  EXPECT_TRUE(AllZero(l, 0, 1198));
  // Writing to an earlier record must leave the file's length alone.
  b.SetLastRead(0, 1, -1);
  EXPECT_EQ(b.ReadFile("lastread.bbs").size(), 1200u);
  EXPECT_EQ(Slice(b.ReadFile("lastread.bbs"), 0, 2), (Bytes{0xFF, 0xFF}));

  b.SetCurrent(1, 5, 0x0102);
  Bytes c = b.ReadFile("current.bbs");
  ASSERT_EQ(c.size(), 800u);
  // Record 1, board 5 is at 400 + 4 * 2 = 408.
  EXPECT_EQ(Slice(c, 408, 2), (Bytes{2, 1}));
  EXPECT_EQ(b.ReadCurrent(1)[4], 0x0102);
}

TEST(BaseBuilderTest, MailListsAreTwoBytesPerEntry) {
  BaseBuilder b;
  // The entry 256 does not fit in one byte, so it proves the width and the byte order (00 01).
  b.SetMailList(kEchomailList, {0, 5, 256});
  EXPECT_EQ(b.ReadFile("echomail.bbs"), (Bytes{0, 0, 5, 0, 0, 1}));
  EXPECT_FALSE(b.Exists("netmail.bbs"));
  EXPECT_TRUE(b.ReadMailList(kNetmailList).empty());
}

TEST(BaseBuilderTest, UpperCaseNamesOnDisk) {
  BaseBuilder b;
  b.UpperCaseNames();
  b.AddUser("Sysop");
  b.SetConfig("x", 1, 2, 3, 4, "y");
  b.AddMessage({.num = 1, .board = 1});
  b.SetLastRead(0, 1, 1);
  std::vector<std::string> names;
  // A snapshot is a std::map, so the names come out sorted and the expected list must be in that
  // order.
  for (const auto& [name, bytes] : b.Snapshot()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "LASTREAD.BBS", "MSGHDR.BBS", "MSGIDX.BBS", "MSGINFO.BBS",
                "MSGTOIDX.BBS", "MSGTXT.BBS", "QUICKCFG.DAT", "USERS.BBS"}));
  EXPECT_EQ(b.Path("msgidx.bbs"), b.Dir() + "/MSGIDX.BBS");
  EXPECT_EQ(b.ReadFile("msgidx.bbs"), (Bytes{1, 0, 1}));

  // Switching after a file exists would leave names in both cases, so the call must throw.
  BaseBuilder late;
  late.AddUser("Sysop");
  EXPECT_THROW(late.UpperCaseNames(), std::runtime_error);
}

TEST(BaseBuilderTest, RawDamageAndSnapshots) {
  BaseBuilder b;
  b.CreateBaseFiles();
  FileSnapshot empty = b.Snapshot();
  EXPECT_EQ(empty.size(), 5u);
  for (const auto& [name, bytes] : empty) EXPECT_TRUE(bytes.empty()) << name;

  b.AddMessage({.num = 1, .board = 1, .to = "Sysop"});
  FileSnapshot before = b.Snapshot();
  b.CorruptByte("msgtoidx.bbs", 0, 200);
  EXPECT_EQ(b.ReadFile("msgtoidx.bbs")[0], 200);
  EXPECT_NE(b.Snapshot(), before);
  // The single msgtoidx record is 36 bytes, so 35 is the last valid offset and 36 must throw
  // instead of growing the file.
  EXPECT_THROW(b.CorruptByte("msgtoidx.bbs", 36, 0), std::runtime_error);
  // 100 bytes is less than one 187-byte header, so reading it back must throw rather than return a
  // partial record.
  b.TruncateFile("msghdr.bbs", 100);
  EXPECT_EQ(b.ReadFile("msghdr.bbs").size(), 100u);
  EXPECT_THROW(b.ReadHeader(0), std::runtime_error);
  EXPECT_THROW(b.ReadFile("missing.bbs"), std::runtime_error);
  b.WriteTextFile("KIVRAN5.Txt", "Hello\n");
  EXPECT_EQ(b.ReadFile("KIVRAN5.Txt"), (Bytes{'H', 'e', 'l', 'l', 'o', '\n'}));
}

TEST(TempDirTest, FreshAbsoluteAndRemovedAtTheEnd) {
  if (std::getenv("KIVRAN_KEEP_TMP") != nullptr) {
    GTEST_SKIP() << "KIVRAN_KEEP_TMP keeps temporary directories";
  }
  std::string path;
  {
    // The inner scope destroys both directories before the final check, which is why the path is
    // copied out.
    TempDir a, b;
    path = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.back(), '/');
    EXPECT_TRUE(std::filesystem::is_empty(path));
    // The builder does not own this directory, so it goes away only with the TempDir around it.
    BaseBuilder in_dir(a.Path("data"));
    in_dir.AddUser("Sysop");
    EXPECT_EQ(in_dir.Dir(), path + "/data");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kivran

/*
 * Pins the byte layout of the message base records: hand-written bytes go through a decoder, the
 * fields are compared with known values, and the encoder must give the same bytes back. Fixture
 * and Str build the input, Rec hands it to a decoder as a fixed-size span, and ToVec makes the
 * encoded array comparable with it. UserRec, QuickCfg and BoardRec keep the raw record and read
 * fields out of it, so their tests fill Raw directly. Other tests feed length bytes larger than
 * the field, texts too long to store and lists of odd size.
 */
#include "msgbase/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes written by hand at an offset of a fixture.
struct At {
  std::size_t at;
  Bytes bytes;
};

// A record of `size` bytes, zero except where `puts` say. The vector has
// exactly the record's size, so a read past it shows under ASan.
Bytes Fixture(std::size_t size, std::initializer_list<At> puts) {
  Bytes b(size, 0);
  for (const At& p : puts) {
    // at() checks the index, so a put that would run past the record throws and fails the test
    // instead of writing outside the vector.
    for (std::size_t i = 0; i < p.bytes.size(); ++i)
      b.at(p.at + i) = p.bytes[i];
  }
  return b;
}

// A length byte followed by the characters of `s`.
Bytes Str(std::string_view s) {
  Bytes b(s.size() + 1);
  // The cast keeps the low 8 bits, so `s` may have at most 255 characters; with 256 the length
  // byte would come out as 0.
  b[0] = static_cast<std::uint8_t>(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    b[1 + i] = static_cast<std::uint8_t>(s[i]);
  }
  return b;
}

// `n` characters: 'a' to 'z' over and over.
std::string Letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// The span only points into `b`: the vector must hold at least N bytes and outlive the span. N
// comes from the record's size constant because the extent is part of the span's type.
template <std::size_t N>
std::span<const std::uint8_t, N> Rec(const Bytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// The encoders return arrays and the fixtures are vectors; with both as vectors EXPECT_EQ can
// compare them and print the bytes on a mismatch.
template <std::size_t N>
Bytes ToVec(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(LittleEndianTest, ReadsAndWritesLowByteFirst) {
  // FF FF is read both ways, as -1 signed and 65535 unsigned. 00 80 has only the top bit set,
  // which gives -32768 or 32768.
  Bytes b = {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80};
  EXPECT_EQ(GetInt16(b, 0), 0x1234);
  EXPECT_EQ(GetInt16(b, 2), -1);
  EXPECT_EQ(GetUint16(b, 2), 0xFFFF);
  EXPECT_EQ(GetInt16(b, 4), -32768);
  EXPECT_EQ(GetUint16(b, 4), 0x8000);

  // The AA bytes at both ends are guards: two puts at offsets 1 and 3 may change bytes 1 to 4 and
  // nothing else. -2 is 0xFFFE, so it is stored as FE FF.
  Bytes out(6, 0xAA);
  PutInt16(out, 1, -2);
  PutUint16(out, 3, 0xBEEF);
  EXPECT_EQ(out, (Bytes{0xAA, 0xFE, 0xFF, 0xEF, 0xBE, 0xAA}));
}

TEST(MsgIdxTest, DecodesAndEncodesFixture) {
  Bytes b = {0xD2, 0x04, 0x05};  // message 1234 on board 5
  MsgIdx r = DecodeMsgIdx(Rec<kMsgIdxSize>(b));
  EXPECT_EQ(r.MsgNum, 1234);
  EXPECT_EQ(r.Board, 5);
  EXPECT_EQ(ToVec(EncodeMsgIdx(r)), b);

  // The number is signed and the board is not: FF FF reads as -1, while C8 reads as 200 and not as
  // -56.
  Bytes deleted = {0xFF, 0xFF, 0xC8};
  r = DecodeMsgIdx(Rec<kMsgIdxSize>(deleted));
  EXPECT_EQ(r.MsgNum, -1);
  EXPECT_EQ(r.Board, 200);
  EXPECT_EQ(ToVec(EncodeMsgIdx(r)), deleted);
}

TEST(MsgInfoTest, DecodesAndEncodesFixture) {
  // The count of board n lies at 6 + 2 * (n - 1), so board 200 is at 6 + 398 = 404, the last two
  // bytes of the 406-byte record.
  Bytes b = Fixture(kMsgInfoSize, {{0, {0x0A, 0x00}},
                                   {2, {0xFF, 0x7F}},
                                   {4, {0x10, 0x01}},
                                   {6, {0x03, 0x00}},      // board 1
                                   {14, {0x01, 0x02}},     // board 5
                                   {404, {0xFE, 0xFF}}});  // board 200
  MsgInfo r = DecodeMsgInfo(Rec<kMsgInfoSize>(b));
  EXPECT_EQ(r.LowMsg, 10);
  EXPECT_EQ(r.HighMsg, 32767);
  // 10 01 is 0x0110, which is 256 + 16 = 272.
  EXPECT_EQ(r.TotalMsgs, 272);
  EXPECT_EQ(r.ActiveMsgs[0], 3);
  EXPECT_EQ(r.ActiveMsgs[4], 0x0201);
  EXPECT_EQ(r.ActiveMsgs[199], -2);
  EXPECT_EQ(r.ActiveMsgs[1], 0);
  EXPECT_EQ(ToVec(EncodeMsgInfo(r)), b);
}

TEST(MsgHdrTest, DecodesAndEncodesFixture) {
  // Nearly every field gets a value of its own, so two swapped fields show. Each string takes its
  // length byte plus its full width: WhoTo at 42 has 1 + 35 bytes and ends just before WhoFrom at
  // 78, and Subject at 114 has 1 + 72 and ends with the record at 187.
  Bytes b = Fixture(kMsgHdrSize, {{0, {0xD2, 0x04}},
                                  {2, {1, 2, 3, 4, 5, 6}},
                                  {8, {0xFE, 0xFF}},
                                  {10, {0x03, 0x00}},
                                  {12, {0x01, 0x01}},
                                  {14, {0x02, 0x01}},
                                  {16, {0xFF, 0xFF}},
                                  {18, {0x04, 0x00}},
                                  {20, {0x02, 0x03}},
                                  {22, {0x07, 0x08}},
                                  {24, {0x68, 0x01, 0x05}},
                                  {27, Str("09:07")},
                                  {33, Str("01-05-01")},
                                  {42, Str("Sysop")},
                                  {78, Str("John Smith")},
                                  {114, Str("Re: hello")}});
  MsgHdr r = DecodeMsgHdr(Rec<kMsgHdrSize>(b));
  EXPECT_EQ(r.MsgNum, 1234);
  EXPECT_EQ(r.Reserved1, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  // StartBlock is unsigned, so FE FF is 65534, whereas OrigNet below is signed and reads FF FF as
  // -1.
  EXPECT_EQ(r.StartBlock, 65534);
  EXPECT_EQ(r.NumBlocks, 3);
  EXPECT_EQ(r.DestNet, 0x0101);
  EXPECT_EQ(r.DestNode, 0x0102);
  EXPECT_EQ(r.OrigNet, -1);
  EXPECT_EQ(r.OrigNode, 4);
  EXPECT_EQ(r.DestZone, 2);
  EXPECT_EQ(r.OrigZone, 3);
  EXPECT_EQ(r.Reserved2, (std::array<std::uint8_t, 2>{7, 8}));
  EXPECT_EQ(r.MsgAttr, 0x68);
  EXPECT_EQ(r.NetAttr, 0x01);
  EXPECT_EQ(r.Board, 5);
  EXPECT_EQ(r.PostTime, "09:07");
  EXPECT_EQ(r.PostDate, "01-05-01");
  EXPECT_EQ(r.WhoTo, "Sysop");
  EXPECT_EQ(r.WhoFrom, "John Smith");
  EXPECT_EQ(r.Subject, "Re: hello");
  EXPECT_EQ(ToVec(EncodeMsgHdr(r)), b);
}

TEST(MsgHdrTest, FullStringsFillTheirFieldsExactly) {
  // WhoTo gets running letters, so a shifted or shortened copy differs from the original; a run of
  // one letter would only show a wrong length.
  std::string to = Letters(35), from = std::string(35, 'F');
  std::string subject = std::string(72, 'S');
  Bytes b = Fixture(kMsgHdrSize, {{27, Str("23:59")},
                                  {33, Str("12-31-00")},
                                  {42, Str(to)},
                                  {78, Str(from)},
                                  {114, Str(subject)}});
  MsgHdr r = DecodeMsgHdr(Rec<kMsgHdrSize>(b));
  EXPECT_EQ(r.WhoTo, to);
  EXPECT_EQ(r.WhoFrom, from);
  EXPECT_EQ(r.Subject, subject);
  EXPECT_EQ(ToVec(EncodeMsgHdr(r)), b);
}

TEST(MsgHdrTest, StoringLongTextsCutsWhoToAt35AndSubjectAt72) {
  MsgHdr r;
  r.WhoTo = Letters(40);
  r.WhoFrom = "Me";
  r.Subject = std::string(100, 'x');
  // The cut is already there before anything is encoded: it happens when the field is assigned,
  // not when the record is written.
  EXPECT_EQ(r.WhoTo, Letters(35));
  EXPECT_EQ(r.Subject.size(), 72u);

  auto b = EncodeMsgHdr(r);
  EXPECT_EQ(b[42], 35);
  // Bytes 43 to 77 are the 35 characters of WhoTo; 78 already belongs to WhoFrom.
  EXPECT_EQ(std::string(b.begin() + 43, b.begin() + 78), Letters(35));
  EXPECT_EQ(b[78], 2);  // WhoFrom's length byte is not overwritten
  EXPECT_EQ(b[79], 'M');
  EXPECT_EQ(b[114], 72);
  // 114 + 72 = 186 is the last byte of the record, so the cut subject fills it to the end.
  EXPECT_EQ(b[186], 'x');
}

TEST(MsgHdrTest, DamagedLengthBytesReadAsTheFieldWidth) {
  // Every length byte too large; the characters are distinct per field so
  // a read running into the next field shows.
  Bytes b = Fixture(kMsgHdrSize,
                    {{27, {0x06, '1', '2', ':', '3', '4'}},
                     {33, {0x09, '0', '1', '-', '0', '2', '-', '0', '3'}},
                     {42, {0xC8}},
                     {78, {0x24}},
                     {114, {0xFF}}});
  for (std::size_t i = 43; i < 78; ++i) b[i] = 'T';
  for (std::size_t i = 79; i < 114; ++i) b[i] = 'F';
  for (std::size_t i = 115; i < 187; ++i) b[i] = 'S';
  MsgHdr r = DecodeMsgHdr(Rec<kMsgHdrSize>(b));
  EXPECT_EQ(r.PostTime, "12:34");
  EXPECT_EQ(r.PostDate, "01-02-03");
  EXPECT_EQ(r.WhoTo, std::string(35, 'T'));
  EXPECT_EQ(r.WhoFrom, std::string(35, 'F'));
  EXPECT_EQ(r.Subject, std::string(72, 'S'));
}

TEST(MsgHdrTest, LengthZeroIsEmptyWhateverFollows) {
  // Old characters after a zero length must not leak into the value: the length byte alone
  // decides, not the first zero character.
  Bytes b = Fixture(kMsgHdrSize,
                    {{42, {0x00, 'J', 'o', 'e'}}, {114, {0x00, 'x', 'y'}}});
  MsgHdr r = DecodeMsgHdr(Rec<kMsgHdrSize>(b));
  EXPECT_TRUE(r.WhoTo.empty());
  EXPECT_TRUE(r.Subject.empty());
}

TEST(TextBlockTest, DecodesAndEncodesFixture) {
  Bytes b = Fixture(kTextBlockSize, {{0, Str("Hello\r\n")}});
  TextBlock r = DecodeTextBlock(Rec<kTextBlockSize>(b));
  EXPECT_EQ(r, "Hello\r\n");
  EXPECT_EQ(ToVec(EncodeTextBlock(r)), b);

  // 255 is the largest length a byte can hold and also the width of the block, so here no length
  // byte can be too large.
  Bytes full = Fixture(kTextBlockSize, {{0, Str(Letters(255))}});
  r = DecodeTextBlock(Rec<kTextBlockSize>(full));
  EXPECT_EQ(r, Letters(255));
  EXPECT_EQ(ToVec(EncodeTextBlock(r)), full);
}

TEST(TextBlockTest, CharactersPastTheLengthAreIgnoredAndWrittenAsZero) {
  // Decoding and encoding does not give this record back: the three characters after "ok" are not
  // part of the value, so the encoder has nothing but zeros to put there.
  Bytes b = Fixture(kTextBlockSize, {{0, {0x02, 'o', 'k', 'J', 'U', 'N'}}});
  TextBlock r = DecodeTextBlock(Rec<kTextBlockSize>(b));
  EXPECT_EQ(r, "ok");
  EXPECT_EQ(ToVec(EncodeTextBlock(r)),
            Fixture(kTextBlockSize, {{0, {0x02, 'o', 'k'}}}));
}

TEST(MsgToIdxTest, DecodesAndEncodesFixture) {
  Bytes b = Fixture(kMsgToIdxSize, {{0, Str("All")}});
  MsgToIdx r = DecodeMsgToIdx(Rec<kMsgToIdxSize>(b));
  EXPECT_EQ(r, "All");
  EXPECT_EQ(ToVec(EncodeMsgToIdx(r)), b);
}

TEST(MsgToIdxTest, DamagedLengthByteReadsAs35) {
  // The whole record is filled with 'n', so the 35 characters after the length byte are all that a
  // length of 0xF0 = 240 may yield.
  Bytes b(kMsgToIdxSize, 'n');
  b[0] = 0xF0;
  EXPECT_EQ(DecodeMsgToIdx(Rec<kMsgToIdxSize>(b)), std::string(35, 'n'));
}

TEST(MsgToIdxTest, EncodesFromZeroedBuffer) {
  // A longer name is cut to 35 with its length byte set to match; a shorter one leaves the other
  // bytes zero, 33 of them after "Al".
  EXPECT_EQ(ToVec(EncodeMsgToIdx(Letters(40))),
            Fixture(kMsgToIdxSize, {{0, Str(Letters(35))}}));
  EXPECT_EQ(ToVec(EncodeMsgToIdx("Al")),
            Fixture(kMsgToIdxSize, {{0, {0x02, 'A', 'l'}}}));
}

TEST(LastReadRecTest, DecodesAndEncodesFixture) {
  // Entry i belongs to board i + 1 and lies at 2 * i, so r[199] is read from offset 398.
  Bytes b = Fixture(kLastReadRecSize, {{0, {0x64, 0x00}},      // board 1
                                       {8, {0xD2, 0x04}},      // board 5
                                       {398, {0xFF, 0xFF}}});  // board 200
  LastReadRec r = DecodeLastReadRec(Rec<kLastReadRecSize>(b));
  EXPECT_EQ(r[0], 100);
  EXPECT_EQ(r[4], 1234);
  EXPECT_EQ(r[199], -1);
  EXPECT_EQ(r[1], 0);
  EXPECT_EQ(ToVec(EncodeLastReadRec(r)), b);
}

TEST(UserRecTest, ReadsNameAndHighMsgReadAndChangesOnlyThatField) {
  UserRec u;
  // A non-zero filler gives the bytes outside the two fields a known value that a stray write of
  // zeros or of the new number would change.
  for (std::size_t i = 0; i < kUserRecSize; ++i) u.Raw[i] = 0xA5;
  Bytes name = Str("John Smith");
  std::copy(name.begin(), name.end(), u.Raw.begin());
  u.Raw[130] = 0x39;
  u.Raw[131] = 0x30;
  EXPECT_EQ(u.Name(), "John Smith");
  EXPECT_EQ(u.HighMsgRead(), 0x3039);

  // 0xFFFE would be negative in a signed 16-bit field, so this also holds the value to being
  // unsigned. The copy is what the other 156 bytes are compared with below.
  UserRec before = u;
  u.SetHighMsgRead(0xFFFE);
  EXPECT_EQ(u.HighMsgRead(), 0xFFFE);
  for (std::size_t i = 0; i < kUserRecSize; ++i) {
    SCOPED_TRACE(i);
    if (i == 130) {
      EXPECT_EQ(u.Raw[i], 0xFE);
    } else if (i == 131) {
      EXPECT_EQ(u.Raw[i], 0xFF);
    } else {
      EXPECT_EQ(u.Raw[i], before.Raw[i]);
    }
  }
}

TEST(UserRecTest, NameTakesItsLengthByteButNeverPassesTheRecord) {
  // The limit is the 157 bytes that follow the length byte in a 158-byte record, not the usual 35
  // of a name: 36 still gives 36 characters, while 158 and 255 both give 157.
  struct Case {
    std::uint8_t length;
    std::size_t expected;
  } cases[] = {{0, 0}, {35, 35}, {36, 36}, {157, 157}, {158, 157}, {255, 157}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.length));
    UserRec u;
    for (std::size_t i = 1; i < kUserRecSize; ++i) u.Raw[i] = 'u';
    u.Raw[0] = c.length;
    EXPECT_EQ(u.Name(), std::string(c.expected, 'u'));
  }
}

TEST(QuickCfgTest, ReadsFieldsAtTheirOffsets) {
  Bytes b = Fixture(kQuickCfgSize, {{1236, Str("My BBS")},
                                    {1333, {0x02, 0x00}},
                                    {1355, {0xF4, 0x01}},
                                    {1377, {0xFF, 0xFF}},
                                    {1399, {0x07, 0x00}},
                                    {1443, Str("Jane Doe")}});
  QuickCfg c;
  // The record has no decoder here; the fixture is copied over the whole of Raw, and the accessors
  // read from it.
  std::copy(b.begin(), b.end(), c.Raw.begin());
  EXPECT_EQ(c.OriginText(), "My BBS");
  EXPECT_EQ(c.AddrZone(), 2);
  // F4 01 is 0x01F4 = 500.
  EXPECT_EQ(c.AddrNet(), 500);
  EXPECT_EQ(c.AddrNode(), -1);
  EXPECT_EQ(c.AddrPoint(), 7);
  EXPECT_EQ(c.CfgUserName(), "Jane Doe");
}

TEST(QuickCfgTest, StringsTakeTheirLengthByteAsItStands) {
  QuickCfg c;
  for (std::size_t i = 0; i < kQuickCfgSize; ++i) c.Raw[i] = 'q';
  c.Raw[1236] = 255;  // runs over the address fields: read as stored
  c.Raw[1443] = 200;
  // The origin text covers bytes 1237 to 1491 and so takes in byte 1443, the length byte of the
  // user name. That byte holds 200 and not 'q', and it stands at index 1443 - 1237 = 206 of the
  // text.
  std::string origin(255, 'q');
  origin[1443 - 1237] = static_cast<char>(200);
  EXPECT_EQ(c.OriginText(), origin);
  EXPECT_EQ(c.CfgUserName(), std::string(200, 'q'));
}

TEST(BoardRecTest, BoardTypeAtOffset41) {
  BoardRec r;
  // The neighbours hold 9, so a read one byte off, or one that is two bytes wide, does not give 3.
  r.Raw[40] = 9;
  r.Raw[41] = kBoardTypeEchomail;
  r.Raw[42] = 9;
  EXPECT_EQ(r.BoardType(), 3);
}

TEST(MailListTest, TwoBytesPerEntryOddLastByteIgnored) {
  struct Case {
    const char* name;
    Bytes bytes;
    MailList entries;
  } cases[] = {
      {"empty", {}, {}},
      {"six bytes", {0x00, 0x00, 0x05, 0x00, 0x00, 0x01}, {0, 5, 256}},
      {"seven bytes", {0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x09}, {0, 5, 256}},
      {"one byte", {0x09}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes exact(c.bytes);  // exactly sized, so ASan sees any over-read
    EXPECT_EQ(DecodeMailList(exact), c.entries);
  }
  EXPECT_EQ(EncodeMailList({0, 5, 256}),
            (Bytes{0x00, 0x00, 0x05, 0x00, 0x00, 0x01}));
  EXPECT_TRUE(EncodeMailList({}).empty());
}

TEST(TablesTest, NamesSizesAndDefaultAttributes) {
  struct Slot {
    int slot;
    std::string_view name;
    std::uint16_t size;
  } slots[] = {
      {kSlotMsgIdx, "msgidx.bbs", 3},      {kSlotMsgInfo, "msginfo.bbs", 406},
      {kSlotMsgHdr, "msghdr.bbs", 187},    {kSlotMsgTxt, "msgtxt.bbs", 256},
      {kSlotMsgToIdx, "msgtoidx.bbs", 36}, {kSlotCurrent, "current.bbs", 400},
      {kSlotLastRead, "lastread.bbs", 400}};
  // The slot constants index both tables, so the rows above must stand in slot order. The loop
  // runs to kBaseSlotCount: a new slot needs a row here too, or the loop reads past `slots`.
  for (int i = 0; i < kBaseSlotCount; ++i) {
    SCOPED_TRACE(slots[i].name);
    EXPECT_EQ(slots[i].slot, i);
    EXPECT_EQ(BaseFileNames[slots[i].slot], slots[i].name);
    EXPECT_EQ(BaseRecSizes[slots[i].slot], slots[i].size);
  }

  EXPECT_EQ(MailListNames[kNetmailList], "netmail.bbs");
  EXPECT_EQ(MailListNames[kEchomailList], "echomail.bbs");
  EXPECT_EQ(kUsersFileName, "users.bbs");
  EXPECT_EQ(kQuickCfgFileName, "Quickcfg.Dat");
  EXPECT_EQ(kMsgCfgFileName, "MSGCFG.DAT");
  EXPECT_EQ(kUserRecSize, 158u);
  EXPECT_EQ(kQuickCfgSize, 2084u);
  EXPECT_EQ(kBoardRecSize, 148u);

  // Each default is checked as a number and as a union of named bits, so neither the value nor the
  // constants can change alone. With kAttrLocal at 0x40, the echomail default of 0x60 needs 0x20
  // from kAttrEchoPending.
  EXPECT_EQ(DefaultMsgAttr[kNetmailBoard], kAttrNetPending | kAttrNetmail);
  EXPECT_EQ(DefaultMsgAttr[kNetmailBoard], 0x06);
  EXPECT_EQ(DefaultMsgAttr[kEchomailBoard], 0x60);
  EXPECT_EQ(DefaultMsgAttr[kEchomailBoard], kAttrEchoPending | kAttrLocal);
  EXPECT_EQ(DefaultMsgAttr[kLocalBoard], 0x40);
  EXPECT_EQ(DefaultMsgAttr[kLocalBoard], kAttrLocal);
  for (std::uint8_t a : DefaultNetAttr) EXPECT_EQ(a, 0);
  EXPECT_EQ(kAttrPrivate, 0x08);
  EXPECT_EQ(kBoardTypeNetmail, 1);
  EXPECT_EQ(kBoardTypeEchomail, 3);
}

}  // namespace
}  // namespace kivran

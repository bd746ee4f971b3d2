// The records of the Hudson message base and of the BBS files beside it, as
// byte-exact little-endian codecs at their offsets. Every record kivran
// creates is encoded into a zero-filled buffer; decoding never reads past a
// record.
#ifndef KIVRAN_MSGBASE_RECORDS_H_
#define KIVRAN_MSGBASE_RECORDS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "strutil/lenstr.h"

namespace kivran {

inline constexpr std::size_t kMsgIdxSize = 3;
inline constexpr std::size_t kMsgInfoSize = 406;
inline constexpr std::size_t kMsgHdrSize = 187;
inline constexpr std::size_t kTextBlockSize = 256;
inline constexpr std::size_t kMsgToIdxSize = 36;
inline constexpr std::size_t kLastReadRecSize = 400;
inline constexpr std::size_t kUserRecSize = 158;
inline constexpr std::size_t kQuickCfgSize = 2084;
inline constexpr std::size_t kBoardRecSize = 148;

inline constexpr int kBoardCount = 200;  // boards 1..200

// A board that exists, 1..kBoardCount; the tables of boards and pointers
// hold those alone.
constexpr bool IsBoard(std::int64_t board) {
  return board >= 1 && board <= kBoardCount;
}

// The MsgNum of a deleted msgidx.bbs entry, and of a scan's end.
inline constexpr std::int16_t kDeletedMsgNum = -1;

// The range of the int16 fields: message numbers, counters, positions.
inline constexpr std::int16_t kInt16Min =
    std::numeric_limits<std::int16_t>::min();
inline constexpr std::int16_t kInt16Max =
    std::numeric_limits<std::int16_t>::max();

// Little-endian helpers at a byte offset of a record.
std::int16_t GetInt16(std::span<const std::uint8_t> b, std::size_t at);
std::uint16_t GetUint16(std::span<const std::uint8_t> b, std::size_t at);
void PutInt16(std::span<std::uint8_t> b, std::size_t at, std::int16_t v);
void PutUint16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v);

// msgidx.bbs, 3 bytes: MsgNum int16 @0 (-1 deleted), Board byte @2.
struct MsgIdx {
  std::int16_t MsgNum = 0;
  std::uint8_t Board = 0;
};
MsgIdx DecodeMsgIdx(std::span<const std::uint8_t, kMsgIdxSize> b);
std::array<std::uint8_t, kMsgIdxSize> EncodeMsgIdx(const MsgIdx& r);

// msginfo.bbs, 406 bytes: LowMsg int16 @0, HighMsg int16 @2, TotalMsgs
// int16 @4, ActiveMsgs int16 x 200 @6 (board b at 6 + 2 (b - 1)).
struct MsgInfo {
  std::int16_t LowMsg = 0;
  std::int16_t HighMsg = 0;
  std::int16_t TotalMsgs = 0;
  std::array<std::int16_t, kBoardCount> ActiveMsgs{};  // [b - 1]
};
MsgInfo DecodeMsgInfo(std::span<const std::uint8_t, kMsgInfoSize> b);
std::array<std::uint8_t, kMsgInfoSize> EncodeMsgInfo(const MsgInfo& r);

// msghdr.bbs, 187 bytes:
//   MsgNum int16 @0, reserved 6 @2, StartBlock uint16 @8, NumBlocks int16 @10,
//   DestNet @12, DestNode @14, OrigNet @16, OrigNode @18 (16-bit each),
//   DestZone byte @20, OrigZone byte @21, reserved 2 @22, MsgAttr @24,
//   NetAttr @25, Board @26, PostTime string[5] @27, PostDate string[8] @33,
//   WhoTo string[35] @42, WhoFrom string[35] @78, Subject string[72] @114.
struct MsgHdr {
  std::int16_t MsgNum = 0;
  std::array<std::uint8_t, 6> Reserved1{};
  std::uint16_t StartBlock = 0;
  std::int16_t NumBlocks = 0;
  std::int16_t DestNet = 0;
  std::int16_t DestNode = 0;
  std::int16_t OrigNet = 0;
  std::int16_t OrigNode = 0;
  std::uint8_t DestZone = 0;
  std::uint8_t OrigZone = 0;
  std::array<std::uint8_t, 2> Reserved2{};
  std::uint8_t MsgAttr = 0;
  std::uint8_t NetAttr = 0;
  std::uint8_t Board = 0;
  LenStr<5> PostTime;
  LenStr<8> PostDate;
  LenStr<35> WhoTo;
  LenStr<35> WhoFrom;
  LenStr<72> Subject;
};
MsgHdr DecodeMsgHdr(std::span<const std::uint8_t, kMsgHdrSize> b);
std::array<std::uint8_t, kMsgHdrSize> EncodeMsgHdr(const MsgHdr& r);

// The string fields of a msghdr.bbs record: where the length byte lies and
// the most it may say. For readers of raw records (hmb check), since
// DecodeMsgHdr takes a length byte above the maximum as the maximum.
struct LenByteField {
  std::string_view Name;
  std::size_t At;
  std::size_t Max;
};
inline constexpr std::array<LenByteField, 5> MsgHdrStrings = {{
    {"PostTime", 27, 5},
    {"PostDate", 33, 8},
    {"WhoTo", 42, 35},
    {"WhoFrom", 78, 35},
    {"Subject", 114, 72},
}};

// msgtxt.bbs, 256 bytes: length byte @0, 255 characters @1.
using TextBlock = LenStr<255>;
TextBlock DecodeTextBlock(std::span<const std::uint8_t, kTextBlockSize> b);
std::array<std::uint8_t, kTextBlockSize> EncodeTextBlock(const TextBlock& r);

// msgtoidx.bbs, 36 bytes: the addressee as string[35] @0.
using MsgToIdx = LenStr<35>;
MsgToIdx DecodeMsgToIdx(std::span<const std::uint8_t, kMsgToIdxSize> b);
std::array<std::uint8_t, kMsgToIdxSize> EncodeMsgToIdx(const MsgToIdx& r);

// lastread.bbs and current.bbs, 400 bytes: int16 x 200, board b at 2 (b - 1).
using LastReadRec = std::array<std::int16_t, kBoardCount>;  // [b - 1]
LastReadRec DecodeLastReadRec(
    std::span<const std::uint8_t, kLastReadRecSize> b);
std::array<std::uint8_t, kLastReadRecSize> EncodeLastReadRec(
    const LastReadRec& r);

// users.bbs, 158 bytes, kept raw: a record is only ever rewritten as it was
// read, with one field changed. Name: length byte @0 and its characters;
// HighMsgRead uint16 @130.
struct UserRec {
  std::array<std::uint8_t, kUserRecSize> Raw{};

  // The stored name: as many characters as the length byte says, never past
  // the record. Compared with a name of at most 35 characters, a stored name
  // longer than 35 matches no one.
  std::string_view Name() const;
  std::uint16_t HighMsgRead() const;
  void SetHighMsgRead(std::uint16_t v);
};
inline constexpr std::size_t kUserHighMsgReadAt = 130;

// Quickcfg.Dat, one record of 2084 bytes, kept raw. OriginText string @1236,
// AddrZone int16 @1333, AddrNet @1355, AddrNode @1377, AddrPoint @1399,
// CfgUserName string @1443. The strings take their length byte as it stands.
struct QuickCfg {
  std::array<std::uint8_t, kQuickCfgSize> Raw{};

  Str255 OriginText() const;
  std::int16_t AddrZone() const;
  std::int16_t AddrNet() const;
  std::int16_t AddrNode() const;
  std::int16_t AddrPoint() const;
  Str255 CfgUserName() const;
};
inline constexpr std::size_t kCfgOriginTextAt = 1236;
inline constexpr std::size_t kCfgAddrZoneAt = 1333;
inline constexpr std::size_t kCfgAddrNetAt = 1355;
inline constexpr std::size_t kCfgAddrNodeAt = 1377;
inline constexpr std::size_t kCfgAddrPointAt = 1399;
inline constexpr std::size_t kCfgUserNameAt = 1443;

// MSGCFG.DAT, 148 bytes per board, kept raw. BoardType byte @41.
struct BoardRec {
  std::array<std::uint8_t, kBoardRecSize> Raw{};

  std::uint8_t BoardType() const { return Raw[kBoardTypeAt]; }
  static constexpr std::size_t kBoardTypeAt = 41;
};
inline constexpr std::uint8_t kBoardTypeNetmail = 1;
inline constexpr std::uint8_t kBoardTypeEchomail = 3;

// netmail.bbs and echomail.bbs: a flat list of int16 index positions, two
// bytes each; an odd last byte is no entry.
using MailList = std::vector<std::int16_t>;
MailList DecodeMailList(std::span<const std::uint8_t> b);
std::vector<std::uint8_t> EncodeMailList(const MailList& r);
inline constexpr std::size_t kMailListMaxEntries = 32761;

// The seven files of the open base, by slot.
enum BaseSlot : int {
  kSlotMsgIdx = 0,
  kSlotMsgInfo = 1,
  kSlotMsgHdr = 2,
  kSlotMsgTxt = 3,
  kSlotMsgToIdx = 4,
  kSlotCurrent = 5,
  kSlotLastRead = 6,
};
inline constexpr int kBaseSlotCount = 7;
inline constexpr std::array<std::string_view, kBaseSlotCount> BaseFileNames = {
    "msgidx.bbs",   "msginfo.bbs", "msghdr.bbs",  "msgtxt.bbs",
    "msgtoidx.bbs", "current.bbs", "lastread.bbs"};
inline constexpr std::array<std::uint16_t, kBaseSlotCount> BaseRecSizes = {
    kMsgIdxSize,   kMsgInfoSize,     kMsgHdrSize,     kTextBlockSize,
    kMsgToIdxSize, kLastReadRecSize, kLastReadRecSize};

inline constexpr std::array<std::string_view, 2> MailListNames = {
    "netmail.bbs", "echomail.bbs"};
inline constexpr int kNetmailList = 0;
inline constexpr int kEchomailList = 1;

inline constexpr std::string_view kUsersFileName = "users.bbs";
inline constexpr std::string_view kQuickCfgFileName = "Quickcfg.Dat";
inline constexpr std::string_view kMsgCfgFileName = "MSGCFG.DAT";

// MsgAttr bits.
inline constexpr std::uint8_t kAttrNetPending = 0x02;   // netmail to be sent
inline constexpr std::uint8_t kAttrNetmail = 0x04;      // netmail message
inline constexpr std::uint8_t kAttrPrivate = 0x08;      // private
inline constexpr std::uint8_t kAttrEchoPending = 0x20;  // echomail to be sent
inline constexpr std::uint8_t kAttrLocal = 0x40;        // written locally

enum BoardKind : std::uint8_t {
  kNetmailBoard = 0,
  kEchomailBoard = 1,
  kLocalBoard = 2,
};
inline constexpr std::array<std::uint8_t, 3> DefaultMsgAttr = {0x06, 0x60,
                                                               0x40};
inline constexpr std::array<std::uint8_t, 3> DefaultNetAttr = {0x00, 0x00,
                                                               0x00};

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_RECORDS_H_

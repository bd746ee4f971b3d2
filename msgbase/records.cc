/*
 * Turns the fixed-layout records of the message base into structs and back, one decode and encode
 * pair per record type. GetUint16 and PutUint16 do the byte work for 16-bit fields, with the
 * signed versions casting around them, and GetStr and PutStr hand string fields to LenStr. A
 * decoder and its encoder name the same offsets separately, so a layout change has to be made in
 * both. User and configuration records stay as raw bytes, and their accessors pick out single
 * fields by offset.
 */
#include "msgbase/records.h"

#include <algorithm>

namespace kivran {
namespace {

// A string[N] field at `at`: its length byte and N character positions.
template <std::size_t N>
LenStr<N> GetStr(std::span<const std::uint8_t> b, std::size_t at) {
  // The span is N + 1 bytes because the length byte comes first: a string[5] at 27 covers 27 to
  // 32, and the next field starts at 33.
  return LenStr<N>::FromBytes(b.subspan(at, N + 1));
}

template <std::size_t N>
void PutStr(std::span<std::uint8_t> b, std::size_t at, const LenStr<N>& s) {
  s.ToBytes(b.subspan(at, N + 1));
}

// A string whose width the record does not fix: its length byte as it
// stands, the characters up to the end of the record at most.
Str255 GetOpenStr(std::span<const std::uint8_t> b, std::size_t at) {
  // The span runs on over the fields that follow. OriginText at 1236 has 96 characters before
  // AddrZone at 1333, so a larger length byte takes in bytes of later fields.
  return Str255::FromBytes(b.subspan(at));
}

}  // namespace

std::int16_t GetInt16(std::span<const std::uint8_t> b, std::size_t at) {
  // The cast keeps the bit pattern: bytes FF FF read as 65535 and become -1, which is
  // kDeletedMsgNum.
  return static_cast<std::int16_t>(GetUint16(b, at));
}

std::uint16_t GetUint16(std::span<const std::uint8_t> b, std::size_t at) {
  // Low byte first: 34 12 gives 0x1234. Indexing a span is not bounds-checked, so the caller must
  // ensure that at + 1 lies inside it.
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

void PutInt16(std::span<std::uint8_t> b, std::size_t at, std::int16_t v) {
  PutUint16(b, at, static_cast<std::uint16_t>(v));
}

void PutUint16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// msgidx.bbs

MsgIdx DecodeMsgIdx(std::span<const std::uint8_t, kMsgIdxSize> b) {
  return {.MsgNum = GetInt16(b, 0), .Board = b[2]};
}

std::array<std::uint8_t, kMsgIdxSize> EncodeMsgIdx(const MsgIdx& r) {
  std::array<std::uint8_t, kMsgIdxSize> b{};
  PutInt16(b, 0, r.MsgNum);
  b[2] = r.Board;
  return b;
}

// msginfo.bbs

MsgInfo DecodeMsgInfo(std::span<const std::uint8_t, kMsgInfoSize> b) {
  MsgInfo r;
  r.LowMsg = GetInt16(b, 0);
  r.HighMsg = GetInt16(b, 2);
  r.TotalMsgs = GetInt16(b, 4);
  // Index i holds board i + 1. Board 200 is read from 6 + 398 = 404, the last two bytes of the
  // 406.
  for (int i = 0; i < kBoardCount; ++i)
    r.ActiveMsgs[i] = GetInt16(b, 6 + 2 * i);
  return r;
}

std::array<std::uint8_t, kMsgInfoSize> EncodeMsgInfo(const MsgInfo& r) {
  std::array<std::uint8_t, kMsgInfoSize> b{};
  PutInt16(b, 0, r.LowMsg);
  PutInt16(b, 2, r.HighMsg);
  PutInt16(b, 4, r.TotalMsgs);
  for (int i = 0; i < kBoardCount; ++i) PutInt16(b, 6 + 2 * i, r.ActiveMsgs[i]);
  return b;
}

// msghdr.bbs

MsgHdr DecodeMsgHdr(std::span<const std::uint8_t, kMsgHdrSize> b) {
  MsgHdr r;
  r.MsgNum = GetInt16(b, 0);
  // Reserved bytes are carried through so that decoding and re-encoding a header does not wipe
  // them.
  std::copy_n(b.begin() + 2, r.Reserved1.size(), r.Reserved1.begin());
  // Unsigned, unlike its neighbours: block 40000 read through GetInt16 would come out as -25536.
  r.StartBlock = GetUint16(b, 8);
  r.NumBlocks = GetInt16(b, 10);
  r.DestNet = GetInt16(b, 12);
  r.DestNode = GetInt16(b, 14);
  r.OrigNet = GetInt16(b, 16);
  r.OrigNode = GetInt16(b, 18);
  r.DestZone = b[20];
  r.OrigZone = b[21];
  std::copy_n(b.begin() + 22, r.Reserved2.size(), r.Reserved2.begin());
  r.MsgAttr = b[24];
  r.NetAttr = b[25];
  r.Board = b[26];
  r.PostTime = GetStr<5>(b, 27);
  r.PostDate = GetStr<8>(b, 33);
  r.WhoTo = GetStr<35>(b, 42);
  r.WhoFrom = GetStr<35>(b, 78);
  r.Subject = GetStr<72>(b, 114);
  return r;
}

std::array<std::uint8_t, kMsgHdrSize> EncodeMsgHdr(const MsgHdr& r) {
  // Starting from zeros means that any byte PutStr might leave unwritten has a defined value.
  std::array<std::uint8_t, kMsgHdrSize> b{};
  PutInt16(b, 0, r.MsgNum);
  std::copy(r.Reserved1.begin(), r.Reserved1.end(), b.begin() + 2);
  PutUint16(b, 8, r.StartBlock);
  PutInt16(b, 10, r.NumBlocks);
  PutInt16(b, 12, r.DestNet);
  PutInt16(b, 14, r.DestNode);
  PutInt16(b, 16, r.OrigNet);
  PutInt16(b, 18, r.OrigNode);
  b[20] = r.DestZone;
  b[21] = r.OrigZone;
  std::copy(r.Reserved2.begin(), r.Reserved2.end(), b.begin() + 22);
  b[24] = r.MsgAttr;
  b[25] = r.NetAttr;
  b[26] = r.Board;
  // The field width comes from the member's LenStr type, so changing a type in MsgHdr also changes
  // how many bytes are handed over here.
  PutStr(b, 27, r.PostTime);
  PutStr(b, 33, r.PostDate);
  PutStr(b, 42, r.WhoTo);
  PutStr(b, 78, r.WhoFrom);
  PutStr(b, 114, r.Subject);
  return b;
}

// msgtxt.bbs

TextBlock DecodeTextBlock(std::span<const std::uint8_t, kTextBlockSize> b) {
  return GetStr<255>(b, 0);
}

std::array<std::uint8_t, kTextBlockSize> EncodeTextBlock(const TextBlock& r) {
  std::array<std::uint8_t, kTextBlockSize> b{};
  PutStr(b, 0, r);
  return b;
}

// msgtoidx.bbs

MsgToIdx DecodeMsgToIdx(std::span<const std::uint8_t, kMsgToIdxSize> b) {
  return GetStr<35>(b, 0);
}

std::array<std::uint8_t, kMsgToIdxSize> EncodeMsgToIdx(const MsgToIdx& r) {
  std::array<std::uint8_t, kMsgToIdxSize> b{};
  PutStr(b, 0, r);
  return b;
}

// lastread.bbs and current.bbs

LastReadRec DecodeLastReadRec(
    std::span<const std::uint8_t, kLastReadRecSize> b) {
  LastReadRec r{};
  for (int i = 0; i < kBoardCount; ++i) r[i] = GetInt16(b, 2 * i);
  return r;
}

std::array<std::uint8_t, kLastReadRecSize> EncodeLastReadRec(
    const LastReadRec& r) {
  std::array<std::uint8_t, kLastReadRecSize> b{};
  for (int i = 0; i < kBoardCount; ++i) PutInt16(b, 2 * i, r[i]);
  return b;
}

// users.bbs

std::string_view UserRec::Name() const {
  // Raw[0] can say up to 255, but only 157 bytes follow it, so a length of 200 yields 157. The
  // returned view points into Raw and must not outlive this record.
  std::size_t n = std::min<std::size_t>(Raw[0], Raw.size() - 1);
  // The name's bytes seen as characters of the code page; a char may alias
  // any byte.
  const char* chars =
      static_cast<const char*>(static_cast<const void*>(Raw.data() + 1));
  return {chars, n};
}

std::uint16_t UserRec::HighMsgRead() const {
  return GetUint16(Raw, kUserHighMsgReadAt);
}

void UserRec::SetHighMsgRead(std::uint16_t v) {
  // Only bytes 130 and 131 change; the rest of the record stays as it was read.
  PutUint16(Raw, kUserHighMsgReadAt, v);
}

// Quickcfg.Dat

Str255 QuickCfg::OriginText() const {
  return GetOpenStr(Raw, kCfgOriginTextAt);
}
std::int16_t QuickCfg::AddrZone() const {
  return GetInt16(Raw, kCfgAddrZoneAt);
}
std::int16_t QuickCfg::AddrNet() const { return GetInt16(Raw, kCfgAddrNetAt); }
std::int16_t QuickCfg::AddrNode() const {
  return GetInt16(Raw, kCfgAddrNodeAt);
}
std::int16_t QuickCfg::AddrPoint() const {
  return GetInt16(Raw, kCfgAddrPointAt);
}
Str255 QuickCfg::CfgUserName() const { return GetOpenStr(Raw, kCfgUserNameAt); }

// netmail.bbs and echomail.bbs

MailList DecodeMailList(std::span<const std::uint8_t> b) {
  MailList r;
  r.reserve(b.size() / 2);
  // Testing at + 1 rather than size() - 1 keeps an empty span from wrapping around. With 5 bytes,
  // entries are read at 0 and 2, and the fifth byte is dropped.
  for (std::size_t at = 0; at + 1 < b.size(); at += 2) {
    r.push_back(GetInt16(b, at));
  }
  return r;
}

std::vector<std::uint8_t> EncodeMailList(const MailList& r) {
  std::vector<std::uint8_t> b(r.size() * 2, 0);
  for (std::size_t i = 0; i < r.size(); ++i) PutInt16(b, 2 * i, r[i]);
  return b;
}

}  // namespace kivran

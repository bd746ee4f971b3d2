/*
 * Builds the files of a BBS message base in one directory, alters them and reads them back, so
 * that tests can prepare a base and inspect it afterwards. Records are encoded to bytes and go
 * through WriteFile or AppendFile to PutFile; the readers come back through ReadFile and mostly
 * RecordAt. New record numbers follow from the current file sizes, while live_ and board_types_
 * hold in memory what the message info and board files are rebuilt from. UpperCaseNames has to
 * come before the first file, and failures are thrown as exceptions.
 */
#include "testing/base_builder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <system_error>

#include "strutil/strutil.h"

namespace kivran {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A whole file in one read: bases in the tests reach several megabytes.
Bytes ReadWhole(const std::string& path) {
  // Opened at the end so that tellg gives the size; the seek back has to come before the read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(static_cast<char*>(static_cast<void*>(bytes.data())),
          static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("BaseBuilder: " + what);
}

template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Record `pos` of a file read whole; throws when the file is too short.
template <std::size_t N>
std::span<const std::uint8_t, N> RecordAt(const Bytes& file, int pos,
                                          std::string_view name) {
  std::size_t at = static_cast<std::size_t>(pos) * N;
  // A negative pos makes `at` meaningless, so pos itself is tested first. With N = 10, record 2
  // needs a file of at least 30 bytes.
  if (pos < 0 || at + N > file.size()) {
    Fail("no record " + std::to_string(pos) + " in " + std::string(name));
  }
  // The span looks into `file`, which has to outlive it.
  return std::span<const std::uint8_t, N>(file.data() + at, N);
}

// Writes `bytes` to `path` opened with fopen `mode` ("wb" anew, "ab" at the
// end).
void PutFile(const std::string& path, const Bytes& bytes, const char* mode) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (f == nullptr) Fail("cannot open " + path);
  bool ok = bytes.empty() ||
            std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that it runs even after a failed write. It also flushes buffered bytes,
  // so its result counts as part of the write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) Fail("cannot write " + path);
}

}  // namespace

// The builder owns this directory through temp_; the other constructor leaves temp_ empty and
// works in the caller's directory.
BaseBuilder::BaseBuilder() : temp_(std::make_unique<TempDir>()) {
  dir_ = temp_->Path();
}

BaseBuilder::BaseBuilder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) Fail("cannot create " + dir + ": " + ec.message());
  // canonical needs an existing path, so it follows the creation. It makes dir_ absolute, and a
  // later change of the working directory does not matter.
  dir_ = fs::canonical(dir).string();
}

BaseBuilder::~BaseBuilder() = default;

std::string BaseBuilder::DiskName(std::string_view name) const {
  std::string s(name);
  if (upper_) {
    for (char& c : s) c = FoldAz(c);
  }
  return s;
}

std::string BaseBuilder::Path(std::string_view name) const {
  return dir_ + "/" + DiskName(name);
}

void BaseBuilder::UpperCaseNames() {
  // On a case-sensitive file system, files already written in lower case could no longer be found
  // through Path, so the directory has to be empty.
  if (!fs::is_empty(dir_)) Fail("UpperCaseNames after files were written");
  upper_ = true;
}

// --- users.bbs ---

std::uint8_t BaseBuilder::UserFiller(int rec_no, std::size_t offset) {
  // The top bit is set in every filler byte and the rest moves with record and offset: record 1,
  // offset 0 gives 9Dh. A shifted or cleared byte therefore stands out.
  return static_cast<std::uint8_t>(0x80 | ((rec_no * 29 + offset) & 0x7F));
}

// The filler goes in first, and the name and high_msg_read are laid over it, so bytes not set here
// keep a known value. The record number worked out here matches the one in AddUserRecord, because
// nothing is written in between.
int BaseBuilder::AddUser(std::string_view name, std::uint16_t high_msg_read) {
  if (name.size() > kUserRecSize - 1) Fail("user name too long");
  int rec_no = static_cast<int>(FileSize(kUsersFileName) / kUserRecSize);
  UserRec u;
  for (std::size_t i = 0; i < kUserRecSize; ++i) {
    u.Raw[i] = UserFiller(rec_no, i);
  }
  u.Raw[0] = static_cast<std::uint8_t>(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    u.Raw[1 + i] = static_cast<std::uint8_t>(name[i]);
  }
  u.SetHighMsgRead(high_msg_read);
  return AddUserRecord(u);
}

int BaseBuilder::AddUserRecord(const UserRec& rec) {
  // Taken before the append, while the size still counts only the earlier records.
  int rec_no = static_cast<int>(FileSize(kUsersFileName) / kUserRecSize);
  AppendFile(kUsersFileName, ToBytes(rec.Raw));
  return rec_no;
}

// --- Quickcfg.Dat ---

std::uint8_t BaseBuilder::ConfigFiller(std::size_t offset) {
  // Offset 0 gives 83h and offset 1 gives 8Ah.
  return static_cast<std::uint8_t>(0x80 | ((offset * 7 + 3) & 0x7F));
}

void BaseBuilder::SetConfig(std::string_view origin_text, std::int16_t zone,
                            std::int16_t net, std::int16_t node,
                            std::int16_t point,
                            std::string_view cfg_user_name) {
  if (origin_text.size() > 255 || cfg_user_name.size() > 255) {
    Fail("configuration string too long");
  }
  Bytes b(kQuickCfgSize);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = ConfigFiller(i);
  // Writes the length byte and the characters; what lies behind the text keeps its filler.
  auto put_str = [&b](std::size_t at, std::string_view s) {
    b[at] = static_cast<std::uint8_t>(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      b[at + 1 + i] = static_cast<std::uint8_t>(s[i]);
    }
  };
  put_str(kCfgOriginTextAt, origin_text);
  put_str(kCfgUserNameAt, cfg_user_name);
  PutInt16(b, kCfgAddrZoneAt, zone);
  PutInt16(b, kCfgAddrNetAt, net);
  PutInt16(b, kCfgAddrNodeAt, node);
  PutInt16(b, kCfgAddrPointAt, point);
  WriteFile(kQuickCfgFileName, b);
}

// --- MSGCFG.DAT ---

std::uint8_t BaseBuilder::BoardFiller(int board, std::size_t offset) {
  return static_cast<std::uint8_t>(0x80 | ((board * 11 + offset) & 0x7F));
}

// Rewrites the whole file from board_types_ at each call. Setting board 3 first makes three
// records, with type 0 for boards 1 and 2.
void BaseBuilder::SetBoardType(int board, std::uint8_t type) {
  if (board < 1) Fail("board below 1");
  if (board_types_.size() < static_cast<std::size_t>(board)) {
    board_types_.resize(board, 0);
  }
  board_types_[board - 1] = type;
  Bytes b;
  b.reserve(board_types_.size() * kBoardRecSize);
  for (std::size_t k = 0; k < board_types_.size(); ++k) {
    int bd = static_cast<int>(k) + 1;
    for (std::size_t i = 0; i < kBoardRecSize; ++i) {
      b.push_back(i == BoardRec::kBoardTypeAt ? board_types_[k]
                                              : BoardFiller(bd, i));
    }
  }
  WriteFile(kMsgCfgFileName, b);
}

// --- the message base ---

void BaseBuilder::CreateBaseFiles() {
  // Relies on the slots in this range being consecutive numbers. Existing files are kept, so the
  // call may also follow added messages.
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
    if (!Exists(BaseFileNames[slot])) WriteFile(BaseFileNames[slot], {});
  }
}

// Index, header and addressee files each gain one record, so pos names the same message in all
// three as long as they stay equally long. Position and first block have to be taken from the file
// sizes before anything is appended.
int BaseBuilder::AppendMessage(const Message& m, bool deleted) {
  std::string_view idx_name = BaseFileNames[kSlotMsgIdx];
  std::string_view txt_name = BaseFileNames[kSlotMsgTxt];
  int pos = static_cast<int>(FileSize(idx_name) / kMsgIdxSize);

  MsgHdr h;
  h.MsgNum = m.num;
  h.StartBlock =
      static_cast<std::uint16_t>(FileSize(txt_name) / kTextBlockSize);
  h.DestNet = m.dest_net;
  h.DestNode = m.dest_node;
  h.OrigNet = m.orig_net;
  h.OrigNode = m.orig_node;
  h.DestZone = m.dest_zone;
  h.OrigZone = m.orig_zone;
  h.MsgAttr = m.attr;
  h.NetAttr = m.net_attr;
  h.Board = m.board;
  h.PostTime = m.time;
  h.PostDate = m.date;
  h.WhoTo = m.to;
  h.WhoFrom = m.from;
  h.Subject = m.subject;

  Bytes blocks;
  // A text of kMax + 1 characters makes two blocks, the second with one character. An empty text
  // makes none, and appending nothing still creates the text file.
  for (std::size_t at = 0; at < m.text.size(); at += TextBlock::kMax) {
    TextBlock t(std::string_view(m.text).substr(at, TextBlock::kMax));
    auto rec = EncodeTextBlock(t);
    blocks.insert(blocks.end(), rec.begin(), rec.end());
    ++h.NumBlocks;
  }

  // Deletion shows in the index number alone; the header keeps m.num and the text is written as
  // usual.
  MsgIdx idx{.MsgNum = deleted ? kDeletedMsgNum : m.num, .Board = m.board};
  AppendFile(idx_name, ToBytes(EncodeMsgIdx(idx)));
  AppendFile(txt_name, blocks);
  AppendFile(BaseFileNames[kSlotMsgHdr], ToBytes(EncodeMsgHdr(h)));
  // A given to_idx makes this record differ from the WhoTo in the header.
  AppendFile(BaseFileNames[kSlotMsgToIdx],
             ToBytes(EncodeMsgToIdx(m.to_idx.value_or(m.to))));
  if (!deleted && m.counted) live_.push_back({m.num, m.board});
  // Has to follow the entry in live_, or the written totals would miss this message.
  if (auto_info_) WriteMsgInfo();
  return pos;
}

int BaseBuilder::AddMessage(const Message& m) {
  return AppendMessage(m, false);
}

int BaseBuilder::AddDeleted(const Message& m) { return AppendMessage(m, true); }

MsgInfo BaseBuilder::Info() const {
  MsgInfo info;
  for (const Live& l : live_) {
    // A total of 0 marks the first message, so it may grow only after both tests. The numbers 5,
    // 3, 9 give low 3, high 9 and total 3.
    if (info.TotalMsgs == 0 || l.num < info.LowMsg) info.LowMsg = l.num;
    if (info.TotalMsgs == 0 || l.num > info.HighMsg) info.HighMsg = l.num;
    ++info.TotalMsgs;
    // A message whose board fails IsBoard still counts in the total but has no counter of its own.
    if (IsBoard(l.board)) ++info.ActiveMsgs[l.board - 1];
  }
  return info;
}

void BaseBuilder::WriteMsgInfo() {
  WriteFile(BaseFileNames[kSlotMsgInfo], ToBytes(EncodeMsgInfo(Info())));
}

void BaseBuilder::SetMsgInfo(const MsgInfo& info) {
  // Keeps a later AppendMessage from overwriting the given values with computed ones.
  auto_info_ = false;
  WriteFile(BaseFileNames[kSlotMsgInfo], ToBytes(EncodeMsgInfo(info)));
}

// --- lastread.bbs, current.bbs ---

void BaseBuilder::WritePointer(std::string_view name, int user_rec_no,
                               int board, std::int16_t value) {
  if (user_rec_no < 0 || !IsBoard(board)) {
    Fail("pointer out of range");
  }
  Bytes b = Exists(name) ? ReadFile(name) : Bytes{};
  std::size_t end =
      (static_cast<std::size_t>(user_rec_no) + 1) * kLastReadRecSize;
  // Users between the old end and this record get zeros; existing records are kept.
  if (b.size() < end) b.resize(end, 0);
  // A record holds 16-bit values in board order from board 1: for user record 2, board 3 lies 4
  // bytes into the third record.
  PutInt16(b, user_rec_no * kLastReadRecSize + 2 * (board - 1), value);
  WriteFile(name, b);
}

void BaseBuilder::SetLastRead(int user_rec_no, int board, std::int16_t value) {
  WritePointer(BaseFileNames[kSlotLastRead], user_rec_no, board, value);
}

void BaseBuilder::SetCurrent(int user_rec_no, int board, std::int16_t value) {
  WritePointer(BaseFileNames[kSlotCurrent], user_rec_no, board, value);
}

// --- netmail.bbs, echomail.bbs ---

void BaseBuilder::SetMailList(int list, const MailList& positions) {
  if (list != kNetmailList && list != kEchomailList) Fail("no such list");
  WriteFile(MailListNames[list], EncodeMailList(positions));
}

// --- raw access ---

void BaseBuilder::WriteFile(std::string_view name, const Bytes& bytes) {
  PutFile(Path(name), bytes, "wb");
}

void BaseBuilder::WriteTextFile(std::string_view name, std::string_view text) {
  WriteFile(name, Bytes(text.begin(), text.end()));
}

void BaseBuilder::AppendFile(std::string_view name, const Bytes& bytes) {
  PutFile(Path(name), bytes, "ab");
}

Bytes BaseBuilder::ReadFile(std::string_view name) const {
  return ReadWhole(Path(name));
}

bool BaseBuilder::Exists(std::string_view name) const {
  return fs::exists(Path(name));
}

std::size_t BaseBuilder::FileSize(std::string_view name) const {
  std::error_code ec;
  auto size = fs::file_size(Path(name), ec);
  // A missing file counts as 0 bytes, which gives the first user or message the number 0.
  return ec ? 0 : static_cast<std::size_t>(size);
}

// Keys are the names as they stand on disk, so upper case after UpperCaseNames. Subdirectories are
// skipped.
FileSnapshot BaseBuilder::Snapshot() const {
  FileSnapshot snap;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    snap[e.path().filename().string()] = ReadWhole(e.path().string());
  }
  return snap;
}

void BaseBuilder::CorruptByte(std::string_view name, std::size_t offset,
                              std::uint8_t value) {
  Bytes b = ReadFile(name);
  // The last valid offset is the size less 1: in a file of 10 bytes, 9 passes and 10 fails.
  if (offset >= b.size()) Fail("offset past the end of " + Path(name));
  b[offset] = value;
  WriteFile(name, b);
}

void BaseBuilder::TruncateFile(std::string_view name, std::size_t size) {
  std::error_code ec;
  // A size above the present one lengthens the file with zero bytes.
  fs::resize_file(Path(name), size, ec);
  if (ec) Fail("cannot resize " + Path(name) + ": " + ec.message());
}

// --- reading back ---

std::vector<MsgIdx> BaseBuilder::ReadIndex() const {
  std::string_view name = BaseFileNames[kSlotMsgIdx];
  Bytes b = ReadFile(name);
  std::vector<MsgIdx> idx;
  // The division drops an incomplete record at the end, so a cut file still yields its whole
  // records.
  for (std::size_t k = 0; k < b.size() / kMsgIdxSize; ++k) {
    idx.push_back(
        DecodeMsgIdx(RecordAt<kMsgIdxSize>(b, static_cast<int>(k), name)));
  }
  return idx;
}

MsgHdr BaseBuilder::ReadHeader(int pos) const {
  std::string_view name = BaseFileNames[kSlotMsgHdr];
  // The bytes from ReadFile live until the end of this full expression, long enough for the
  // decoder to read the span into them.
  return DecodeMsgHdr(RecordAt<kMsgHdrSize>(ReadFile(name), pos, name));
}

MsgToIdx BaseBuilder::ReadToIdx(int pos) const {
  std::string_view name = BaseFileNames[kSlotMsgToIdx];
  return DecodeMsgToIdx(RecordAt<kMsgToIdxSize>(ReadFile(name), pos, name));
}

std::string BaseBuilder::ReadText(int pos) const {
  MsgHdr h = ReadHeader(pos);
  std::string_view name = BaseFileNames[kSlotMsgTxt];
  Bytes b = ReadFile(name);
  std::string text;
  // StartBlock and NumBlocks come from the header; a block beyond the end of the text file makes
  // RecordAt throw.
  for (int k = 0; k < h.NumBlocks; ++k) {
    text += DecodeTextBlock(RecordAt<kTextBlockSize>(b, h.StartBlock + k, name))
                .view();
  }
  return text;
}

MsgInfo BaseBuilder::ReadMsgInfo() const {
  std::string_view name = BaseFileNames[kSlotMsgInfo];
  Bytes b = Exists(name) ? ReadFile(name) : Bytes{};
  // Brings the data to exactly one record: a missing or short file reads as zeros in the absent
  // part, and surplus bytes are dropped.
  b.resize(kMsgInfoSize, 0);
  return DecodeMsgInfo(RecordAt<kMsgInfoSize>(b, 0, name));
}

LastReadRec BaseBuilder::ReadPointers(std::string_view name,
                                      int user_rec_no) const {
  Bytes b = Exists(name) ? ReadFile(name) : Bytes{};
  std::size_t end =
      (static_cast<std::size_t>(user_rec_no) + 1) * kLastReadRecSize;
  // Widened in memory only, so a user without a record reads as zeros and the file stays as it is.
  if (b.size() < end) b.resize(end, 0);
  return DecodeLastReadRec(RecordAt<kLastReadRecSize>(b, user_rec_no, name));
}

LastReadRec BaseBuilder::ReadLastRead(int user_rec_no) const {
  return ReadPointers(BaseFileNames[kSlotLastRead], user_rec_no);
}

LastReadRec BaseBuilder::ReadCurrent(int user_rec_no) const {
  return ReadPointers(BaseFileNames[kSlotCurrent], user_rec_no);
}

UserRec BaseBuilder::ReadUser(int rec_no) const {
  // Held in a variable because rec points into it and is still used by the copy below.
  Bytes file = ReadFile(kUsersFileName);
  auto rec = RecordAt<kUserRecSize>(file, rec_no, kUsersFileName);
  UserRec u;
  std::copy(rec.begin(), rec.end(), u.Raw.begin());
  return u;
}

MailList BaseBuilder::ReadMailList(int list) const {
  if (list != kNetmailList && list != kEchomailList) Fail("no such list");
  // A missing list file reads as an empty list.
  if (!Exists(MailListNames[list])) return {};
  return DecodeMailList(ReadFile(MailListNames[list]));
}

}  // namespace kivran

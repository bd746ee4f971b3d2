#include "msgbase/journal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/path.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/records.h"

namespace kivran {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'I', 'V', 'R',
                                                'J', 'N', 'L', 0x1A};
constexpr std::uint8_t kFlagCreated = 0x01;

// The CRC of each byte value (table 0), and of each byte value followed by
// k zero bytes (table k), so that eight bytes are taken at a time.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

CrcTables MakeCrcTables() {
  CrcTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::uint32_t n = 0; n < 256; ++n) {
      t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
  }
  return t;
}

// Writes fields in order into a buffer made long enough beforehand.
class Writer {
 public:
  explicit Writer(std::uint8_t* at) : at_(at) {}
  void Put8(std::uint8_t v) { *at_++ = v; }
  void Put16(std::uint16_t v) {
    at_[0] = static_cast<std::uint8_t>(v & 0xFF);
    at_[1] = static_cast<std::uint8_t>(v >> 8);
    at_ += 2;
  }
  void Put32(std::uint32_t v) {
    at_[0] = static_cast<std::uint8_t>(v & 0xFF);
    at_[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    at_[2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    at_[3] = static_cast<std::uint8_t>(v >> 24);
    at_ += 4;
  }
  template <typename It>
  void PutBytes(It first, It last) {
    at_ = std::copy(first, last, at_);
  }

 private:
  std::uint8_t* at_;
};

// A file's name as the journal holds it: 255 characters at most.
std::size_t NameLength(const JournalFile& f) {
  return std::min<std::size_t>(f.Name.size(), 255);
}

// The bytes EncodeJournal makes of `journal`.
std::size_t EncodedSize(const Journal& journal) {
  std::size_t n = kJournalHeaderSize + kJournalTrailerSize;
  for (const JournalFile& f : journal.Files) {
    n += 1 + NameLength(f) + 1 + 4 + 4 + 2;
    for (const JournalRegion& g : f.Regions) {
      n += 4 + 4 + g.OldBytes.size() + 4 + 4;
    }
  }
  return n;
}

// Reads fields in order from a span, never past its end: once a read would
// go past, every later one fails too.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool Get8(std::uint8_t* v) {
    if (!Has(1)) return false;
    *v = b_[at_++];
    return true;
  }
  bool Get16(std::uint16_t* v) {
    if (!Has(2)) return false;
    *v = static_cast<std::uint16_t>(b_[at_] | (b_[at_ + 1] << 8));
    at_ += 2;
    return true;
  }
  bool Get32(std::uint32_t* v) {
    if (!Has(4)) return false;
    *v = 0;
    for (int k = 3; k >= 0; --k) *v = (*v << 8) | b_[at_ + k];
    at_ += 4;
    return true;
  }
  bool GetBytes(std::size_t n, std::span<const std::uint8_t>* v) {
    if (!Has(n)) return false;
    *v = b_.subspan(at_, n);
    at_ += n;
    return true;
  }
  std::size_t At() const { return at_; }

 private:
  bool Has(std::size_t n) const { return n <= b_.size() - at_; }
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

// Opens the file `name` of the data path as a file of bytes; 2 when missing.
std::int16_t OpenNamed(std::string_view name, RecordFile* f) {
  return OpenBaseFile(*f, name, 1, false);
}

// Reads [offset, offset + n) of `f`; false when it cannot be read whole.
std::int16_t ReadRange(RecordFile& f, std::uint64_t offset, std::size_t n,
                       std::vector<std::uint8_t>* bytes, bool* whole) {
  bytes->assign(n, 0);
  std::size_t got = 0;
  std::int16_t r = TheHost().ReadAt(f.Id(), offset, *bytes, &got);
  *whole = r == kDosOk && got == n;
  return r;
}

// Whether one file stands as the change left it somewhere between before
// and after.
std::int16_t FileFits(const JournalFile& jf, bool* fits) {
  *fits = false;
  RecordFile f;
  std::int16_t r = OpenNamed(jf.Name, &f);
  if (r == kDosFileNotFound) {
    // Only a file the change was to create may be missing.
    *fits = jf.Created;
    return kDosOk;
  }
  if (r != kDosOk) return r;
  std::uint64_t length = 0;
  if ((r = f.SizeInBytes(&length)) != kDosOk) return r;
  const std::uint64_t low = std::min(jf.LengthBefore, jf.LengthAfter);
  const std::uint64_t high = std::max(jf.LengthBefore, jf.LengthAfter);
  if (length < low || length > high) return f.Close();
  for (const JournalRegion& g : jf.Regions) {
    std::vector<std::uint8_t> now;
    bool whole = false;
    if ((r = ReadRange(f, g.Offset, g.NewLength, &now, &whole)) != kDosOk) {
      return r;
    }
    const bool holds_new = whole && Crc32(now) == g.NewSum;
    const std::uint64_t old_end = g.Offset + g.OldBytes.size();
    // Old bytes where the file had them, and nothing of the region past the
    // old end (appended bytes not yet there).
    bool holds_old =
        length >= old_end &&
        std::equal(g.OldBytes.begin(), g.OldBytes.end(), now.begin()) &&
        (g.OldBytes.size() == g.NewLength || length <= old_end);
    if (!holds_new && !holds_old) return f.Close();
  }
  *fits = true;
  return f.Close();
}

// Whole records of the three parallel files, missing ones counting as 0.
std::int16_t ParallelCountsEqual(bool* equal) {
  constexpr std::array<int, 3> kParallel = {kSlotMsgIdx, kSlotMsgHdr,
                                            kSlotMsgToIdx};
  std::array<std::uint32_t, 3> counts{};
  for (std::size_t i = 0; i < kParallel.size(); ++i) {
    RecordFile f;
    std::int16_t r = OpenBaseFile(f, BaseFileNames[kParallel[i]],
                                  BaseRecSizes[kParallel[i]], false);
    if (r == kDosFileNotFound) continue;
    if (r != kDosOk) return r;
    if ((r = f.SizeInRecords(&counts[i])) != kDosOk) return r;
    if ((r = f.Close()) != kDosOk) return r;
  }
  *equal = counts[0] == counts[1] && counts[0] == counts[2];
  return kDosOk;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  static const CrcTables t = MakeCrcTables();
  std::uint32_t c = 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  auto le32 = [](const std::uint8_t* b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
           std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  };
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t lo = c ^ le32(p);
    const std::uint32_t hi = le32(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^
        t[4][lo >> 24] ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^
        t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

JournalFile& Journal::FileNamed(std::string_view name,
                                std::uint32_t length_before, bool created) {
  for (JournalFile& f : Files) {
    if (f.Name == name) return f;
  }
  // The entries of the change before, in their order: a change that
  // names the same files in the same order finds each one's name there.
  if (next_spare_ < spare_.size()) {
    Files.push_back(std::move(spare_[next_spare_++]));
  } else {
    Files.emplace_back();
  }
  JournalFile& f = Files.back();
  if (f.Name != name) f.Name.assign(name);
  f.Created = created;
  f.LengthBefore = length_before;
  f.LengthAfter = length_before;
  f.Regions.clear();
  return f;
}

void Journal::Clear() {
  spare_.swap(Files);
  Files.clear();
  next_spare_ = 0;
}

std::vector<std::uint8_t> EncodeJournal(const Journal& journal) {
  std::vector<std::uint8_t> out;
  EncodeJournal(journal, &out);
  return out;
}

void EncodeJournal(const Journal& journal, std::vector<std::uint8_t>* out) {
  const std::size_t size = EncodedSize(journal);
  out->resize(size);
  Writer w(out->data());
  w.PutBytes(kMagic.begin(), kMagic.end());
  w.Put16(kJournalVersion);
  w.Put16(static_cast<std::uint16_t>(journal.Files.size()));
  for (const JournalFile& f : journal.Files) {
    const std::size_t n = NameLength(f);
    w.Put8(static_cast<std::uint8_t>(n));
    w.PutBytes(f.Name.begin(), f.Name.begin() + static_cast<std::ptrdiff_t>(n));
    w.Put8(f.Created ? kFlagCreated : 0);
    w.Put32(f.LengthBefore);
    w.Put32(f.LengthAfter);
    w.Put16(static_cast<std::uint16_t>(f.Regions.size()));
    for (const JournalRegion& g : f.Regions) {
      w.Put32(g.Offset);
      w.Put32(static_cast<std::uint32_t>(g.OldBytes.size()));
      w.PutBytes(g.OldBytes.begin(), g.OldBytes.end());
      w.Put32(g.NewLength);
      w.Put32(g.NewSum);
    }
  }
  w.Put32(static_cast<std::uint32_t>(size));
  w.Put32(Crc32(std::span(out->data(), size - 4)));
}

bool DecodeJournal(std::span<const std::uint8_t> bytes, Journal* journal) {
  *journal = Journal{};
  if (bytes.size() < kJournalHeaderSize + kJournalTrailerSize) return false;
  const std::size_t body = bytes.size() - kJournalTrailerSize;
  Reader trailer(bytes.subspan(body));
  std::uint32_t length = 0, sum = 0;
  if (!trailer.Get32(&length) || !trailer.Get32(&sum)) return false;
  if (length != bytes.size() || Crc32(bytes.first(body + 4)) != sum) {
    return false;
  }
  Reader in(bytes.first(body));
  std::span<const std::uint8_t> magic;
  std::uint16_t version = 0, files = 0;
  if (!in.GetBytes(kMagic.size(), &magic) ||
      !std::equal(magic.begin(), magic.end(), kMagic.begin()) ||
      !in.Get16(&version) || version != kJournalVersion || !in.Get16(&files)) {
    return false;
  }
  Journal j;
  for (std::uint16_t k = 0; k < files; ++k) {
    JournalFile f;
    std::uint8_t name_len = 0, flags = 0;
    std::span<const std::uint8_t> name;
    std::uint16_t regions = 0;
    if (!in.Get8(&name_len) || name_len == 0 || !in.GetBytes(name_len, &name) ||
        !in.Get8(&flags) || !in.Get32(&f.LengthBefore) ||
        !in.Get32(&f.LengthAfter) || !in.Get16(&regions)) {
      return false;
    }
    f.Name.assign(name.begin(), name.end());
    // A name of the data path only: a roll-back never reaches outside it.
    if (f.Name.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
        f.Name == "." || f.Name == "..") {
      return false;
    }
    f.Created = (flags & kFlagCreated) != 0;
    for (std::uint16_t m = 0; m < regions; ++m) {
      JournalRegion g;
      std::uint32_t old_len = 0;
      std::span<const std::uint8_t> old;
      if (!in.Get32(&g.Offset) || !in.Get32(&old_len) ||
          !in.GetBytes(old_len, &old) || !in.Get32(&g.NewLength) ||
          !in.Get32(&g.NewSum) || old_len > g.NewLength) {
        return false;
      }
      g.OldBytes.assign(old.begin(), old.end());
      f.Regions.push_back(std::move(g));
    }
    j.Files.push_back(std::move(f));
  }
  if (in.At() != body) return false;
  *journal = std::move(j);
  return true;
}

std::int16_t CheckJournal(const Journal& journal, JournalFit* fit) {
  *fit = JournalFit::kOvertaken;
  for (const JournalFile& f : journal.Files) {
    bool fits = false;
    if (std::int16_t r = FileFits(f, &fits); r != kDosOk) return r;
    if (!fits) return kDosOk;
  }
  *fit = JournalFit::kOurs;
  return kDosOk;
}

std::int16_t UndoJournal(const Journal& journal) {
  Host& host = TheHost();
  std::int16_t first = kDosOk;
  auto note = [&first](std::int16_t r) {
    if (first == kDosOk) first = r;
  };
  for (auto f = journal.Files.rbegin(); f != journal.Files.rend(); ++f) {
    if (f->Created) {
      std::string name;
      std::int16_t r = host.ResolveDosName(Base().DataPath + f->Name, &name);
      if (r == kDosOk) r = host.RemoveFile(name);
      if (r != kDosOk && r != kDosFileNotFound) note(r);
      continue;
    }
    RecordFile file;
    if (std::int16_t r = OpenNamed(f->Name, &file); r != kDosOk) {
      note(r);
      continue;
    }
    // Cut back first: when that fails, the file keeps all of the new
    // bytes, which a later roll-back still recognises.
    std::int16_t r = host.Truncate(file.Id(), f->LengthBefore);
    for (auto g = f->Regions.rbegin(); r == kDosOk && g != f->Regions.rend();
         ++g) {
      if (!g->OldBytes.empty())
        r = host.WriteAt(file.Id(), g->Offset, g->OldBytes);
    }
    if (r != kDosOk) note(r);
    if (r = file.Close(); r != kDosOk) note(r);
  }
  return first;
}

std::int16_t RollBackJournal(bool discard, RollBack* outcome,
                             std::string* journal_name, Journal* found) {
  *outcome = RollBack::kNone;
  JournalFileHandle h;
  std::int16_t r = h.Open(false);
  if (r == kDosFileNotFound) return kDosOk;
  if (r != kDosOk) return r;
  if (journal_name != nullptr) {
    const std::string& full = h.Name();
    *journal_name = std::string(LastPathComponent(full));
  }
  std::vector<std::uint8_t> bytes;
  if ((r = h.ReadAll(&bytes)) != kDosOk) return r;
  // An empty journal holds nothing: a post opens it anew by name.
  if (bytes.empty()) return h.Remove();
  Journal journal;
  if (!DecodeJournal(bytes, &journal)) {
    *outcome = RollBack::kRemoved;
    return h.Remove();
  }
  if (found != nullptr) *found = journal;
  JournalFit fit = JournalFit::kOvertaken;
  if ((r = CheckJournal(journal, &fit)) != kDosOk) return r;
  if (fit == JournalFit::kOurs) {
    ForgetToIdxWindow();
    if ((r = UndoJournal(journal)) != kDosOk) return r;
    *outcome = RollBack::kRolledBack;
    if ((r = h.Empty()) != kDosOk) return r;
    return h.Close();
  }
  bool whole = false;
  if ((r = ParallelCountsEqual(&whole)) != kDosOk) return r;
  if (!whole && !discard) {
    *outcome = RollBack::kRefused;
    return h.Close();
  }
  *outcome = RollBack::kDropped;
  return h.Remove();
}

std::string JournalNotice(RollBack outcome, std::string_view journal_name) {
  const std::string name(journal_name);
  switch (outcome) {
    case RollBack::kRolledBack:
      return "A post that did not end was taken back from " + name;
    case RollBack::kDropped:
      return name +
             " is dropped: other programs have written to the base "
             "since the post it describes";
    default:
      return "";
  }
}

std::int16_t RecoverJournal() {
  RollBack outcome = RollBack::kNone;
  std::string name;
  std::int16_t r = RollBackJournal(false, &outcome, &name);
  if (r != kDosOk) {
    SetBaseFailure(FailureText(
        "recovering " + (name.empty() ? std::string(kJournalName) : name), r));
    return r;
  }
  if (outcome == RollBack::kRefused) {
    SetBaseFailure(std::string(kBaseNotConsistent));
    return kBaseNotAppendable;
  }
  if (std::string notice = JournalNotice(outcome, name); !notice.empty()) {
    SetBaseNotice(std::move(notice));
  }
  return kDosOk;
}

JournalFileHandle::~JournalFileHandle() { (void)Close(); }

bool JournalFileHandle::IsOpen() const { return id_ != kNoFile; }

std::int16_t JournalFileHandle::Open(bool create) {
  Host& host = TheHost();
  if (std::int16_t r = Close(); r != kDosOk && r != kDosFileNotOpen) return r;
  std::int16_t r =
      host.ResolveDosName(Base().DataPath + std::string(kJournalName), &name_);
  if (r != kDosOk) return r;
  FileId id = kNoFile;
  r = create ? host.OpenOrCreate(name_, &id)
             : host.OpenExisting(name_, true, &id);
  if (r != kDosOk) return r;
  id_ = id;
  return kDosOk;
}

std::int16_t JournalFileHandle::Size(std::uint64_t* bytes) {
  return TheHost().FileSize(id_, bytes);
}

std::int16_t JournalFileHandle::ReadAll(std::vector<std::uint8_t>* bytes) {
  Host& host = TheHost();
  std::uint64_t size = 0;
  if (std::int16_t r = host.FileSize(id_, &size); r != kDosOk) return r;
  bytes->assign(size, 0);
  std::size_t got = 0;
  if (size == 0) return kDosOk;
  if (std::int16_t r = host.ReadAt(id_, 0, *bytes, &got); r != kDosOk) {
    return r;
  }
  bytes->resize(got);
  return kDosOk;
}

std::int16_t JournalFileHandle::Store(std::span<const std::uint8_t> bytes) {
  return TheHost().WriteAt(id_, 0, bytes);
}

std::int16_t JournalFileHandle::Empty() { return TheHost().Truncate(id_, 0); }

std::int16_t JournalFileHandle::Remove() {
  (void)Close();  // removed by name whatever the close answers
  std::int16_t r = TheHost().RemoveFile(name_);
  return r == kDosFileNotFound ? kDosOk : r;
}

std::int16_t JournalFileHandle::Close() {
  if (id_ == kNoFile) return kDosFileNotOpen;
  FileId id = id_;
  id_ = kNoFile;
  return TheHost().Close(id);
}

}  // namespace kivran

#include "msgbase/journal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/path.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/records.h"
#include "msgbase/reply_links.h"

namespace kivran {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'K', 'I', 'V', 'R',
                                                'J', 'N', 'L', 0x1A};
// The one bit of a file's flags byte that DecodeJournal looks at; the other bits are ignored.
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same checksum by carry-less multiplication, 64 bytes a step, on
// processors that have it: `c` is the running (inverted) value, `n` at
// least 64 and a multiple of 16. Four 128-bit lanes are folded forward
// over the data, then folded into one and reduced to 32 bits (Barrett).
__attribute__((target("pclmul,sse4.1"))) inline __m128i Load16(
    const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `x` carried forward over 128 bits (by the constants `k`), plus `next`.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i x,
                                                             __m128i k,
                                                             __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00),
                                     _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t CrcFolded(
    std::uint32_t c, const std::uint8_t* p, std::size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x2 = Load16(p + 16);
  __m128i x3 = Load16(p + 32);
  __m128i x4 = Load16(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = Fold(x1, k1k2, Load16(p));
    x2 = Fold(x2, k1k2, Load16(p + 16));
    x3 = Fold(x3, k1k2, Load16(p + 32));
    x4 = Fold(x4, k1k2, Load16(p + 48));
  }
  x1 = Fold(Fold(Fold(x1, k3k4, x2), k3k4, x3), k3k4, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = Fold(x1, k3k4, Load16(p));
  // 128 bits to 64, 64 to 32, then the Barrett reduction.
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10),
                     _mm_srli_si128(x1, 8));
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                     _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool HasCarrylessMultiply() {
  static const bool has =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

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
  void PutBytes(std::span<const std::uint8_t> b) {
    at_ = std::copy(b.begin(), b.end(), at_);
  }

 private:
  std::uint8_t* at_;
};

// A file's name as the journal holds it: 255 characters at most.
std::size_t NameLength(const JournalFile& f) {
  return std::min<std::size_t>(f.Name.size(), 255);
}

constexpr std::size_t kFileFixedSize = 1 + 1 + 4 + 4;  // besides the name
constexpr std::size_t kRegionFixedSize = 1 + 1 + 2 + 4 + 4 + 4;

// The bytes EncodeJournal makes of `journal`.
std::size_t EncodedSize(const Journal& journal) {
  std::size_t n = kJournalHeaderSize + kJournalTrailerSize;
  for (const JournalFile& f : journal.Files)
    n += kFileFixedSize + NameLength(f);
  for (const JournalRegion& g : journal.Regions) {
    n += kRegionFixedSize + g.OldLength + g.NewLength;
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
  // Passes over `n` bytes; false when they are not all there.
  bool Skip(std::size_t n) {
    if (!Has(n)) return false;
    at_ += n;
    return true;
  }
  std::size_t At() const { return at_; }

 private:
  // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could for a huge n.
  // A failed read leaves at_ where it was, so callers must stop at the first false.
  bool Has(std::size_t n) const { return n <= b_.size() - at_; }
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

// The files a post can change, as kivran spells them.
enum class FileRole {
  kNone,
  kIdx,
  kInfo,
  kHdr,
  kTxt,
  kToIdx,
  kLastRead,
  kList,
  kSerial
};

FileRole RoleOf(std::string_view name) {
  if (name == BaseFileNames[kSlotMsgIdx]) return FileRole::kIdx;
  if (name == BaseFileNames[kSlotMsgInfo]) return FileRole::kInfo;
  if (name == BaseFileNames[kSlotMsgHdr]) return FileRole::kHdr;
  if (name == BaseFileNames[kSlotMsgTxt]) return FileRole::kTxt;
  if (name == BaseFileNames[kSlotMsgToIdx]) return FileRole::kToIdx;
  if (name == BaseFileNames[kSlotLastRead]) return FileRole::kLastRead;
  if (name == MailListNames[kNetmailList] ||
      name == MailListNames[kEchomailList]) {
    return FileRole::kList;
  }
  if (name == kSerialFileName) return FileRole::kSerial;
  return FileRole::kNone;
}

constexpr std::uint64_t kMaxRecords = 32767;
// StartBlock is a uint16 and a message holds at most 32767 blocks.
constexpr std::uint64_t kMaxTextStart = 65535;
constexpr std::uint64_t kMaxTextBlocks = kMaxTextStart + 32767;
// A user's record lies at 32767 at most.
constexpr std::uint64_t kMaxPointerRecords = 32768;
constexpr std::size_t kMaxRegionsPerPost = 10;
// A group's regions are counted in 16 bits.
constexpr std::uint16_t kMaxGroupPosts = 65535 / kMaxRegionsPerPost;

// The most bytes a file of `role` can hold (lastread.bbs: before users.bbs
// is looked at).
std::uint64_t FormatLimit(FileRole role) {
  switch (role) {
    case FileRole::kIdx:
      return kMaxRecords * kMsgIdxSize;
    case FileRole::kInfo:
      return kMsgInfoSize;
    case FileRole::kHdr:
      return kMaxRecords * kMsgHdrSize;
    case FileRole::kTxt:
      return kMaxTextBlocks * kTextBlockSize;
    case FileRole::kToIdx:
      return kMaxRecords * kMsgToIdxSize;
    case FileRole::kLastRead:
      return kMaxPointerRecords * kLastReadRecSize;
    case FileRole::kList:
      // 32767 entries and a stray odd byte.
      return kMaxRecords * 2 + 1;
    case FileRole::kSerial:
      return kSerialFileSize;
    case FileRole::kNone:
      break;
  }
  return 0;
}

// The file a region of `kind` lies in, and whether its place and size are
// those of that kind.
bool KindFits(const JournalRegion& g, FileRole role) {
  const std::uint64_t at = g.Offset;
  const std::uint32_t n = g.NewLength;
  switch (g.Kind) {
    case RegionKind::kAddressee:
      return role == FileRole::kToIdx && at % kMsgToIdxSize == 0 &&
             n == kMsgToIdxSize;
    case RegionKind::kCounters:
      return role == FileRole::kInfo && at == 0 && n == kMsgInfoSize;
    case RegionKind::kIndexEntry:
      return role == FileRole::kIdx && at % kMsgIdxSize == 0 &&
             n == kMsgIdxSize;
    case RegionKind::kText:
      return role == FileRole::kTxt && at % kTextBlockSize == 0 &&
             at / kTextBlockSize <= kMaxTextStart && n > 0 &&
             n % kTextBlockSize == 0;
    case RegionKind::kHeader:
      return role == FileRole::kHdr && at % kMsgHdrSize == 0 &&
             n == kMsgHdrSize;
    case RegionKind::kListEntry:
      return role == FileRole::kList && at % 2 == 0 && n == 2;
    case RegionKind::kPointer:
      return role == FileRole::kLastRead && at % 2 == 0 && n == 2;
    case RegionKind::kLink:
      return role == FileRole::kHdr && at % kMsgHdrSize == 4 && n == 2;
    case RegionKind::kSerial:
      return role == FileRole::kSerial && at == 0 && n == kSerialFileSize;
    case RegionKind::kCut:
      return role == FileRole::kSerial && n == 0;
    case RegionKind::kOld:
      return true;
  }
  return false;
}

// What a file's entry breaks as it is read, or empty.
std::string FileBreaks(const JournalFile& f,
                       const std::vector<JournalFile>& before,
                       std::uint16_t version,
                       std::optional<std::uint64_t> limit = std::nullopt) {
  const FileRole role = RoleOf(f.Name);
  if (role == FileRole::kNone) {
    return "it names " + f.Name + ", a file no post writes";
  }
  for (const JournalFile& e : before) {
    if (e.Name == f.Name) return "it names " + f.Name + " twice";
  }
  // The lengths are weighed once the files can be looked at.
  if (!limit) return "";
  // KIVRAN.SEQ may have held more before the post cut it to its serial;
  // the cut bytes are in the journal, whose size bounds them (version 1
  // wrote the serial over its start and left the rest).
  const std::uint64_t before_limit =
      role == FileRole::kSerial ? kMaxJournalBytes : *limit;
  const std::uint64_t after_limit =
      role == FileRole::kSerial && version == 1 ? before_limit : *limit;
  if (f.LengthBefore > before_limit || f.LengthAfter > after_limit) {
    return "its lengths of " + f.Name + " lie past what the file can hold";
  }
  return "";
}

// What a region breaks as it is read (its bytes not yet looked at), or
// empty.
std::string RegionBreaks(const JournalRegion& g, const Journal& j) {
  if (g.File >= j.Files.size()) return "a region names no file";
  if (g.Post >= j.Posts) return "a region names no post";
  const JournalFile& f = j.Files[g.File];
  const FileRole role = RoleOf(f.Name);
  const std::uint64_t end =
      std::uint64_t{g.Offset} + std::max(g.OldLength, g.NewLength);
  const std::uint64_t limit = g.Kind == RegionKind::kCut
                                  ? std::uint64_t{f.LengthBefore}
                                  : FormatLimit(role);
  if (end > limit) {
    return "a region of " + f.Name + " lies past what the file can hold";
  }
  if (!KindFits(g, role)) {
    return "a region of " + f.Name + " is not what a post writes there";
  }
  if (j.Version == 1) {
    if (g.OldLength > g.NewLength)
      return "a region holds more old bytes than new";
    return "";
  }
  // The old bytes are what the file held inside its length before.
  std::uint64_t old_expected = 0;
  if (g.Kind == RegionKind::kCut) {
    if (g.Offset != f.LengthAfter || f.LengthBefore < f.LengthAfter) {
      return "a cut of " + f.Name + " is not at its length after";
    }
    old_expected = f.LengthBefore - f.LengthAfter;
  } else if (g.Offset < f.LengthBefore) {
    old_expected =
        std::min<std::uint64_t>(g.NewLength, f.LengthBefore - g.Offset);
  }
  if (g.OldLength != old_expected) {
    return "a region of " + f.Name + " holds old bytes past its length before";
  }
  if (std::uint64_t{g.Offset} + g.NewLength > f.LengthAfter) {
    return "a region of " + f.Name + " lies past its length after";
  }
  return "";
}

// The regions that write over a place an earlier region of the same change
// wrote (the counters, the pointer and the serial of a group of posts, each
// as its post leaves them): for each region, the first and the last region
// of its place. Only the last one's bytes are written; the first one's old
// bytes are what the place held before the change.
struct Chains {
  std::vector<std::size_t> first;
  std::vector<std::size_t> last;
};

Chains ChainsOf(const Journal& j) {
  Chains c;
  c.first.resize(j.Regions.size());
  c.last.resize(j.Regions.size());
  std::map<std::tuple<std::uint8_t, RegionKind, std::uint32_t>, std::size_t>
      seen;
  for (std::size_t k = 0; k < j.Regions.size(); ++k) {
    const JournalRegion& g = j.Regions[k];
    auto [it, fresh] = seen.try_emplace({g.File, g.Kind, g.Offset}, k);
    c.first[k] = it->second;
  }
  for (std::size_t k = j.Regions.size(); k-- > 0;) {
    const JournalRegion& g = j.Regions[k];
    auto [it, fresh] = seen.try_emplace({g.File, g.Kind, g.Offset}, k);
    // The map holds the first of each place: a second pass from the end
    // finds the last.
    if (!fresh && it->second == c.first[k]) it->second = k;
    c.last[k] = it->second;
  }
  return c;
}

bool MayChain(RegionKind kind) {
  return kind == RegionKind::kCounters || kind == RegionKind::kPointer ||
         kind == RegionKind::kSerial;
}

// What a group of posts breaks: every post holds the three records of a
// message once, the records of consecutive posts follow each other in
// their files (so that each file's appended records are one write), a
// place is written twice only by the counters, the pointer or the serial,
// each time over the bytes the post before left there, and the file is cut
// at most once. Empty for a single post and a group that holds.
std::string GroupBreaks(const Journal& j) {
  if (j.Posts == 1) return "";
  if (j.Version != kJournalVersion) return "it holds more than one post";
  constexpr std::array<RegionKind, 4> kRecords = {
      RegionKind::kAddressee, RegionKind::kIndexEntry, RegionKind::kText,
      RegionKind::kHeader};
  // Per post and kind: how many, and the end of the last one of the kind.
  std::vector<std::array<std::uint8_t, 11>> count(j.Posts);
  std::array<std::optional<std::uint64_t>, 11> end{};
  std::array<int, 11> last_post{};
  last_post.fill(-1);
  std::map<std::tuple<std::uint8_t, RegionKind, std::uint32_t>, std::size_t>
      place;
  int cuts = 0;
  for (std::size_t k = 0; k < j.Regions.size(); ++k) {
    const JournalRegion& g = j.Regions[k];
    const auto kind = static_cast<std::size_t>(g.Kind);
    if (kind >= count[0].size()) return "a region is of no kind a post writes";
    if (++count[g.Post][kind] > 1) {
      return "a post of the group writes one of its parts twice";
    }
    if (g.Kind == RegionKind::kCut && ++cuts > 1) {
      return "the group cuts a file twice";
    }
    if (std::find(kRecords.begin(), kRecords.end(), g.Kind) != kRecords.end()) {
      if (last_post[kind] >= g.Post) {
        return "the group's messages are not in the order of its posts";
      }
      if (end[kind] && *end[kind] != g.Offset) {
        return "the group's messages do not follow each other";
      }
      last_post[kind] = g.Post;
      end[kind] = std::uint64_t{g.Offset} + g.NewLength;
    }
    auto [it, fresh] = place.try_emplace({g.File, g.Kind, g.Offset}, k);
    if (!fresh) {
      const JournalRegion& before = j.Regions[it->second];
      // Past the file's length before, a place has no old bytes.
      // The old bytes are those of the place inside the file's length
      // before: of a short file, the start of what the post before left.
      if (!MayChain(g.Kind) || before.Post >= g.Post ||
          before.NewLength != g.NewLength || g.OldLength > g.NewLength ||
          !std::equal(j.OldOf(g).begin(), j.OldOf(g).end(),
                      j.NewOf(before).begin())) {
        return "the group writes a place twice, not over what it left";
      }
      it->second = k;
    }
  }
  for (std::uint16_t p = 0; p < j.Posts; ++p) {
    for (RegionKind kind : {RegionKind::kAddressee, RegionKind::kIndexEntry,
                            RegionKind::kHeader, RegionKind::kCounters}) {
      if (count[p][static_cast<std::size_t>(kind)] != 1) {
        return "a post of the group is not a whole post";
      }
    }
  }
  return "";
}

// Reads the files of a journal of either version; the regions' bytes stay
// in `bytes`, which the journal keeps.
JournalRead DecodeEntries(std::span<const std::uint8_t> bytes, Journal* j,
                          std::string* why) {
  Reader in(bytes);
  auto cut = [] { return JournalRead::kCut; };
  auto foreign = [&](std::string text) {
    *why = std::move(text);
    return JournalRead::kForeign;
  };
  if (!in.Skip(kMagic.size()) || !in.Get16(&j->Version)) return cut();
  if (j->Version != 1 && j->Version != kJournalVersion) {
    return foreign("its version is " + std::to_string(j->Version));
  }
  std::uint16_t files = 0, regions = 0;
  if (j->Version == kJournalVersion) {
    if (!in.Get16(&j->Posts) || !in.Get16(&files) || !in.Get16(&regions)) {
      return cut();
    }
    if (j->Posts < 1 || j->Posts > kMaxGroupPosts)
      return foreign("it holds " + std::to_string(j->Posts) + " posts");
    if (regions > kMaxRegionsPerPost * j->Posts) {
      return foreign("it holds more regions than a post writes");
    }
  } else {
    j->Posts = 1;
    if (!in.Get16(&files)) return cut();
  }
  if (files > kMaxRegionsPerPost)
    return foreign("it names more files than a post writes");
  auto get_file = [&](JournalFile* f, std::string* broken) {
    std::uint8_t name_len = 0, flags = 0;
    if (!in.Get8(&name_len)) return false;
    const std::size_t name_at = in.At();
    if (!in.Skip(name_len)) return false;
    f->Name.assign(bytes.begin() + static_cast<std::ptrdiff_t>(name_at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(in.At()));
    if (!in.Get8(&flags) || !in.Get32(&f->LengthBefore) ||
        !in.Get32(&f->LengthAfter)) {
      return false;
    }
    f->Created = (flags & kFlagCreated) != 0;
    *broken = FileBreaks(*f, j->Files, j->Version);
    return true;
  };
  auto get_region_bytes = [&](JournalRegion* g, bool with_new) {
    g->At = static_cast<std::uint32_t>(in.At());
    return in.Skip(g->OldLength) && (!with_new || in.Skip(g->NewLength));
  };
  std::string broken;
  if (j->Version == kJournalVersion) {
    for (std::uint16_t k = 0; k < files; ++k) {
      JournalFile f;
      if (!get_file(&f, &broken)) return cut();
      if (!broken.empty()) return foreign(broken);
      j->Files.push_back(std::move(f));
    }
    j->Regions.reserve(regions);
    for (std::uint16_t k = 0; k < regions; ++k) {
      JournalRegion g;
      std::uint8_t kind = 0;
      if (!in.Get8(&g.File) || !in.Get8(&kind) || !in.Get16(&g.Post) ||
          !in.Get32(&g.Offset) || !in.Get32(&g.OldLength) ||
          !in.Get32(&g.NewLength)) {
        return cut();
      }
      g.Kind = static_cast<RegionKind>(kind);
      if (kind < 1 || kind > static_cast<std::uint8_t>(RegionKind::kCut)) {
        return foreign("a region is of no kind a post writes");
      }
      if (broken = RegionBreaks(g, *j); !broken.empty()) return foreign(broken);
      if (!get_region_bytes(&g, true)) return cut();
      j->Regions.push_back(g);
    }
  } else {
    for (std::uint16_t k = 0; k < files; ++k) {
      JournalFile f;
      std::uint16_t count = 0;
      if (!get_file(&f, &broken) || !in.Get16(&count)) return cut();
      if (!broken.empty()) return foreign(broken);
      j->Files.push_back(std::move(f));
      if (j->Regions.size() + count > kMaxRegionsPerPost) {
        return foreign("it holds more regions than a post writes");
      }
      for (std::uint16_t m = 0; m < count; ++m) {
        JournalRegion g;
        g.File = static_cast<std::uint8_t>(k);
        std::uint32_t sum = 0;
        if (!in.Get32(&g.Offset) || !in.Get32(&g.OldLength) ||
            !get_region_bytes(&g, false) || !in.Get32(&g.NewLength) ||
            !in.Get32(&sum)) {
          return cut();
        }
        if (broken = RegionBreaks(g, *j); !broken.empty())
          return foreign(broken);
        j->Regions.push_back(g);
        j->NewSums.push_back(sum);
      }
    }
  }
  const std::size_t body = in.At();
  std::uint32_t length = 0, sum = 0;
  if (!in.Get32(&length) || !in.Get32(&sum)) return cut();
  if (length != body + kJournalTrailerSize ||
      Crc32(bytes.first(body + 4)) != sum) {
    return cut();
  }
  return JournalRead::kWhole;
}

// Opens the file `name` of the data path as a file of bytes; 2 when missing.
std::int16_t OpenNamed(std::string_view name, RecordFile* f) {
  // A record size of 1 makes the file's sizes and offsets count in bytes.
  return OpenBaseFile(*f, name, 1, false);
}

// The files of a journal as they stand now, opened by their names in the
// data path.
struct FilesNow {
  std::vector<RecordFile> files;
  std::vector<bool> exists;
  std::vector<std::uint64_t> lengths;  // 0 for a missing file
};

std::int16_t OpenFilesNow(const Journal& j, FilesNow* now) {
  now->files.clear();
  now->files.resize(j.Files.size());
  now->exists.assign(j.Files.size(), false);
  now->lengths.assign(j.Files.size(), 0);
  for (std::size_t k = 0; k < j.Files.size(); ++k) {
    std::int16_t r = OpenNamed(j.Files[k].Name, &now->files[k]);
    if (r == kDosFileNotFound) continue;
    if (r != kDosOk) return r;
    now->exists[k] = true;
    if ((r = now->files[k].SizeInBytes(&now->lengths[k])) != kDosOk) return r;
  }
  return kDosOk;
}

// How one region stands against the file now.
enum class RegionNow {
  kNew,      // every byte holds its new byte (a cut: the bytes are gone)
  kOld,      // not yet written: old bytes, nothing past the old end
  kPart,     // each byte its old or new one, or not yet there
  kForeign,  // a byte that is neither: another program wrote it
};

// `head` and `tail`: the first and the last region of g's place (g itself
// but in a group), whose old and new bytes g's place holds before and after
// the change.
std::int16_t JudgeRegion(const Journal& j, const JournalRegion& g,
                         const JournalRegion& head, const JournalRegion& tail,
                         FilesNow& now, std::vector<std::uint8_t>* buf,
                         RegionNow* state) {
  const std::uint64_t length = now.lengths[g.File];
  const std::size_t n = std::max(head.OldLength, tail.NewLength);
  std::size_t present = 0;
  if (g.Offset < length) {
    present =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, length - g.Offset));
  }
  // Version 1: what the journal holds bytes for first (its old bytes).
  const std::size_t first =
      j.Version == 1 ? std::min<std::size_t>(present, g.OldLength) : present;
  buf->assign(first, 0);
  if (first > 0) {
    std::size_t got = 0;
    std::int16_t r =
        TheHost().ReadAt(now.files[g.File].Id(), g.Offset, *buf, &got);
    if (r != kDosOk) return r;
    if (got != first) return kDosReadShort;
  }
  const std::span<const std::uint8_t> old_bytes = j.OldOf(head);
  if (j.Version == 1) {
    // Version 1 keeps only the checksum of the new bytes: the region is
    // read past its old bytes a piece at a time, so that what a journal
    // claims never sizes a buffer.
    const std::size_t k = static_cast<std::size_t>(&g - j.Regions.data());
    std::uint32_t sum = Crc32(*buf);
    std::vector<std::uint8_t> piece;
    for (std::size_t at = buf->size(); at < present;) {
      piece.resize(std::min<std::size_t>(present - at, 64 * 1024));
      std::size_t got = 0;
      std::int16_t r =
          TheHost().ReadAt(now.files[g.File].Id(), g.Offset + at, piece, &got);
      if (r != kDosOk) return r;
      if (got != piece.size()) return kDosReadShort;
      sum = Crc32(piece, sum);
      at += got;
    }
    const bool is_new = present == g.NewLength && sum == j.NewSums[k];
    const bool is_old =
        buf->size() >= old_bytes.size() &&
        std::equal(old_bytes.begin(), old_bytes.end(), buf->begin()) &&
        (old_bytes.size() == g.NewLength ||
         length <= g.Offset + old_bytes.size());
    *state = is_new   ? RegionNow::kNew
             : is_old ? RegionNow::kOld
                      : RegionNow::kForeign;
    return kDosOk;
  }
  const std::span<const std::uint8_t> new_bytes = j.NewOf(tail);
  bool all_new = true, all_old = true;
  for (std::size_t i = 0; i < n; ++i) {
    const bool has_old = i < old_bytes.size();
    const bool has_new = i < new_bytes.size();
    if (i >= present) {
      // Not yet written; for a cut, gone as it should be.
      if (has_new) all_new = false;
      if (has_old) all_old = false;
      continue;
    }
    const std::uint8_t c = (*buf)[i];
    const bool is_new = has_new && c == new_bytes[i];
    const bool is_old = has_old && c == old_bytes[i];
    if (!is_new && !is_old) {
      *state = RegionNow::kForeign;
      return kDosOk;
    }
    if (!is_new) all_new = false;
    if (!is_old) all_old = false;
  }
  *state = all_new   ? RegionNow::kNew
           : all_old ? RegionNow::kOld
                     : RegionNow::kPart;
  return kDosOk;
}

std::int16_t JudgeAll(const Journal& j, FilesNow& now,
                      std::vector<RegionNow>* states) {
  std::vector<std::uint8_t> buf;
  states->assign(j.Regions.size(), RegionNow::kForeign);
  const Chains chains = ChainsOf(j);
  for (std::size_t k = 0; k < j.Regions.size(); ++k) {
    std::int16_t r =
        JudgeRegion(j, j.Regions[k], j.Regions[chains.first[k]],
                    j.Regions[chains.last[k]], now, &buf, &(*states)[k]);
    if (r != kDosOk) return r;
  }
  return kDosOk;
}

bool LengthsFit(const Journal& j, const FilesNow& now) {
  for (std::size_t k = 0; k < j.Files.size(); ++k) {
    const JournalFile& f = j.Files[k];
    const std::uint64_t low = std::min(f.LengthBefore, f.LengthAfter);
    const std::uint64_t high = std::max(f.LengthBefore, f.LengthAfter);
    // A file missing now counts as 0 bytes long.
    if (now.lengths[k] < low || now.lengths[k] > high) return false;
  }
  return true;
}

// Whole records of the three parallel files, missing ones counting as 0.
std::int16_t ParallelCountsEqual(bool* equal) {
  // With all three files missing the counts are equal; with one missing beside two of 5 records
  // they are not. On an error *equal is left unset.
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

// The region of `kind` of the change's post `post`.
const JournalRegion* RegionOfKind(const Journal& j, RegionKind kind,
                                  std::uint16_t post = 0) {
  for (const JournalRegion& g : j.Regions) {
    if (g.Kind == kind && g.Post == post) return &g;
  }
  return nullptr;
}

bool IsMessageRecord(RegionKind kind) {
  return kind == RegionKind::kAddressee || kind == RegionKind::kIndexEntry ||
         kind == RegionKind::kText || kind == RegionKind::kHeader;
}

// Whether the message of the change's post `post` is whole: its four
// records hold their new bytes, and no other live index entry has its
// number. *idx: msgidx.bbs as it stands, read at the first look.
std::int16_t MessageWhole(const Journal& j,
                          const std::vector<RegionNow>& states, FilesNow& now,
                          std::uint16_t post, std::vector<std::uint8_t>* idx,
                          bool* whole) {
  *whole = false;
  const JournalRegion* entry = RegionOfKind(j, RegionKind::kIndexEntry, post);
  if (j.Version != kJournalVersion || entry == nullptr ||
      RegionOfKind(j, RegionKind::kHeader, post) == nullptr ||
      RegionOfKind(j, RegionKind::kAddressee, post) == nullptr) {
    return kDosOk;
  }
  for (std::size_t k = 0; k < j.Regions.size(); ++k) {
    if (j.Regions[k].Post == post && IsMessageRecord(j.Regions[k].Kind) &&
        states[k] != RegionNow::kNew) {
      return kDosOk;
    }
  }
  const std::int16_t num = GetInt16(j.NewOf(*entry), 0);
  const std::uint64_t pos = entry->Offset / kMsgIdxSize;
  const std::uint64_t length = now.lengths[entry->File];
  if (idx->size() != length) {
    idx->resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    if (!idx->empty()) {
      if (std::int16_t r =
              TheHost().ReadAt(now.files[entry->File].Id(), 0, *idx, &got);
          r != kDosOk) {
        return r;
      }
    }
    idx->resize(got);
  }
  for (std::size_t p = 0; (p + 1) * kMsgIdxSize <= idx->size(); ++p) {
    if (p == pos) continue;
    const std::int16_t other = GetInt16(*idx, p * kMsgIdxSize);
    if (other == num) return kDosOk;
  }
  *whole = true;
  return kDosOk;
}

// The list entry of a finished post: after the last whole entry of the list
// as it stands now (a stray odd byte is written over), unless the list holds
// the position already.
std::int16_t FinishListEntry(const JournalFile& f, std::int16_t pos) {
  RecordFile list;
  std::int16_t r = OpenBaseFile(list, f.Name, 1, true);
  if (r != kDosOk) return r;
  std::uint64_t size = 0;
  if ((r = list.SizeInBytes(&size)) != kDosOk) return r;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!bytes.empty() && (r = list.Read(bytes)) != kDosOk) return r;
  const MailList entries = DecodeMailList(bytes);
  if (std::find(entries.begin(), entries.end(), pos) == entries.end()) {
    std::array<std::uint8_t, 2> rec{};
    PutInt16(rec, 0, pos);
    r = TheHost().WriteAt(list.Id(), entries.size() * 2, rec);
    if (r != kDosOk) return r;
  }
  return list.Close();
}

// Finishes the change's first `posts` posts, whose messages are whole: what
// is not yet written of the rest of theirs is written from the journal, in
// order (the pointer and the serial as the last of them leaves them), and
// msginfo.bbs counts their messages in.
std::int16_t FinishPost(const Journal& j, const std::vector<RegionNow>& states,
                        FilesNow& now, std::uint16_t posts) {
  Host& host = TheHost();
  // The writes go in order: every region before the last one written whole
  // was written, whatever the files show of it now (a scanner may have
  // emptied the outbound list since).
  std::size_t first = 0;
  for (std::size_t k = 0; k < states.size(); ++k) {
    if (states[k] == RegionNow::kNew) first = k + 1;
  }
  for (std::size_t k = first; k < j.Regions.size(); ++k) {
    const JournalRegion& g = j.Regions[k];
    if (g.Post >= posts) continue;
    const JournalFile& f = j.Files[g.File];
    RecordFile& file = now.files[g.File];
    const std::span<const std::uint8_t> new_bytes = j.NewOf(g);
    std::int16_t r = kDosOk;
    switch (g.Kind) {
      case RegionKind::kListEntry:
        r = FinishListEntry(f, GetInt16(new_bytes, 0));
        break;
      case RegionKind::kPointer: {
        // Only where that raises it: another run or the BBS may have moved
        // the pointer on since.
        if (!file.IsOpen()) break;
        std::array<std::uint8_t, 2> cur{};
        std::size_t got = 0;
        if (g.Offset < now.lengths[g.File]) {
          r = host.ReadAt(file.Id(), g.Offset, cur, &got);
        }
        if (r == kDosOk &&
            (got < 2 || GetInt16(cur, 0) < GetInt16(new_bytes, 0))) {
          r = host.WriteAt(file.Id(), g.Offset, new_bytes);
        }
        break;
      }
      case RegionKind::kLink: {
        std::array<std::uint8_t, 2> cur{};
        std::size_t got = 0;
        if (!file.IsOpen() || g.Offset + 2 > now.lengths[g.File]) break;
        r = host.ReadAt(file.Id(), g.Offset, cur, &got);
        if (r == kDosOk && got == 2 && GetInt16(cur, 0) == 0) {
          r = host.WriteAt(file.Id(), g.Offset, new_bytes);
        }
        break;
      }
      case RegionKind::kSerial:
        if (states[k] == RegionNow::kForeign) break;
        if (!file.IsOpen()) {
          r = OpenBaseFile(file, f.Name, 1, true);
          if (r != kDosOk) break;
          now.exists[g.File] = true;
        }
        r = host.WriteAt(file.Id(), g.Offset, new_bytes);
        break;
      case RegionKind::kCut:
        if (states[k] != RegionNow::kForeign && file.IsOpen()) {
          r = host.Truncate(file.Id(), g.Offset);
        }
        break;
      default:
        break;
    }
    if (r != kDosOk) return r;
  }
  // msginfo.bbs counts each message in where its HighMsg is still below it.
  const JournalRegion* counters = RegionOfKind(j, RegionKind::kCounters);
  if (counters == nullptr) return kDosOk;
  RecordFile& info_file = now.files[counters->File];
  if (!info_file.IsOpen()) return kDosOk;
  std::array<std::uint8_t, kMsgInfoSize> raw{};
  std::size_t got = 0;
  if (std::int16_t r = host.ReadAt(info_file.Id(), 0, raw, &got); r != kDosOk) {
    return r;
  }
  MsgInfo info = DecodeMsgInfo(raw);
  bool counted = false;
  for (std::uint16_t p = 0; p < posts; ++p) {
    const JournalRegion* entry = RegionOfKind(j, RegionKind::kIndexEntry, p);
    if (entry == nullptr) continue;
    const MsgIdx idx = DecodeMsgIdx(std::span<const std::uint8_t, kMsgIdxSize>(
        j.NewOf(*entry).data(), kMsgIdxSize));
    if (info.HighMsg >= idx.MsgNum) continue;
    counted = true;
    info.HighMsg = idx.MsgNum;
    info.TotalMsgs = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(info.TotalMsgs) + 1u);
    if (IsBoard(idx.Board)) {
      std::int16_t& active = info.ActiveMsgs[idx.Board - 1];
      active =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(active) + 1u);
    }
    if (info.LowMsg == 0) info.LowMsg = idx.MsgNum;
  }
  if (!counted) return kDosOk;
  return host.WriteAt(info_file.Id(), 0, EncodeMsgInfo(info));
}

// The records of users.bbs in the data path (a part of one counting as
// one), for the limit of lastread.bbs.
// The length of the file `name` of the data path, looked at read only; 0
// when it is missing or cannot be looked at.
std::uint64_t CurrentLength(std::string_view name) {
  Host& host = TheHost();
  std::string path;
  FileId id = kNoFile;
  std::uint64_t size = 0;
  if (host.ResolveDosName(Base().DataPath + std::string(name), &path) !=
          kDosOk ||
      host.OpenExisting(path, false, &id) != kDosOk) {
    return 0;
  }
  if (host.FileSize(id, &size) != kDosOk) size = 0;
  (void)host.Close(id);
  return size;
}

// The records of users.bbs in the data path (a part of one counting as
// one), for the limit of lastread.bbs.
std::uint64_t UsersRecords() {
  return (CurrentLength(kUsersFileName) + kUserRecSize - 1) / kUserRecSize;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes, std::uint32_t before) {
  static const CrcTables t = MakeCrcTables();
  std::uint32_t c = before ^ 0xFFFFFFFFu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (n >= 64 && HasCarrylessMultiply()) {
    const std::size_t folded = n & ~std::size_t{15};
    c = CrcFolded(c, p, folded);
    p += folded;
    n -= folded;
  }
#endif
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

std::size_t Journal::FileNamed(std::string_view name,
                               std::uint32_t length_before, bool created) {
  // Each post names its files in the same order: the one after the file
  // named last is looked at first.
  if (next_file_ < Files.size() && Files[next_file_].Name == name) {
    return next_file_++;
  }
  for (std::size_t k = 0; k < Files.size(); ++k) {
    if (Files[k].Name == name) {
      next_file_ = k + 1;
      return k;
    }
  }
  next_file_ = Files.size() + 1;
  JournalFile& f = Files.emplace_back();
  f.Name.assign(name);
  f.Created = created;
  f.LengthBefore = length_before;
  f.LengthAfter = length_before;
  return Files.size() - 1;
}

void Journal::AddRegion(std::size_t file, RegionKind kind, std::uint32_t offset,
                        std::span<const std::uint8_t> old_bytes,
                        std::span<const std::uint8_t> new_bytes) {
  JournalRegion& g = Regions.emplace_back();
  g.File = static_cast<std::uint8_t>(file);
  g.Kind = kind;
  g.Offset = offset;
  g.At = static_cast<std::uint32_t>(Bytes.size());
  g.OldLength = static_cast<std::uint32_t>(old_bytes.size());
  g.NewLength = static_cast<std::uint32_t>(new_bytes.size());
  const std::size_t at = Bytes.size();
  Bytes.resize(at + old_bytes.size() + new_bytes.size());
  std::copy(old_bytes.begin(), old_bytes.end(), Bytes.begin() + at);
  std::copy(new_bytes.begin(), new_bytes.end(),
            Bytes.begin() + at + old_bytes.size());
  JournalFile& f = Files[file];
  f.LengthAfter = std::max<std::uint32_t>(
      f.LengthAfter, static_cast<std::uint32_t>(offset + new_bytes.size()));
}

void Journal::AddCut(std::size_t file, std::uint32_t length,
                     std::span<const std::uint8_t> cut_bytes) {
  JournalRegion& g = Regions.emplace_back();
  g.File = static_cast<std::uint8_t>(file);
  g.Kind = RegionKind::kCut;
  g.Offset = length;
  g.At = static_cast<std::uint32_t>(Bytes.size());
  g.OldLength = static_cast<std::uint32_t>(cut_bytes.size());
  Bytes.insert(Bytes.end(), cut_bytes.begin(), cut_bytes.end());
  Files[file].LengthAfter = length;
}

void Journal::Clear() {
  Version = kJournalVersion;
  Posts = 1;
  Files.clear();
  Regions.clear();
  Bytes.clear();
  NewSums.clear();
  next_file_ = 0;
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
  w.PutBytes(kMagic);
  w.Put16(kJournalVersion);
  w.Put16(journal.Posts);
  w.Put16(static_cast<std::uint16_t>(journal.Files.size()));
  w.Put16(static_cast<std::uint16_t>(journal.Regions.size()));
  for (const JournalFile& f : journal.Files) {
    const std::size_t n = NameLength(f);
    w.Put8(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      w.Put8(static_cast<std::uint8_t>(f.Name[i]));
    }
    w.Put8(f.Created ? kFlagCreated : 0);
    w.Put32(f.LengthBefore);
    w.Put32(f.LengthAfter);
  }
  for (const JournalRegion& g : journal.Regions) {
    w.Put8(g.File);
    w.Put8(static_cast<std::uint8_t>(g.Kind));
    w.Put16(g.Post);
    w.Put32(g.Offset);
    w.Put32(g.OldLength);
    w.Put32(g.NewLength);
    w.PutBytes(journal.OldOf(g));
    w.PutBytes(journal.NewOf(g));
  }
  w.Put32(static_cast<std::uint32_t>(size));
  w.Put32(Crc32(std::span(out->data(), size - 4)));
}

JournalRead DecodeJournal(std::vector<std::uint8_t> bytes, Journal* journal,
                          std::string* why) {
  std::string unused;
  if (why == nullptr) why = &unused;
  why->clear();
  journal->Clear();
  const std::size_t mark = std::min(bytes.size(), kMagic.size());
  if (mark == 0 ||
      !std::equal(bytes.begin(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(mark),
                  kMagic.begin())) {
    return JournalRead::kNone;
  }
  // A journal ends within kMaxJournalBytes; what follows is not read.
  Journal j;
  const std::span<const std::uint8_t> start =
      std::span(bytes).first(std::min(bytes.size(), kMaxJournalBytes));
  JournalRead read = DecodeEntries(start, &j, why);
  // A journal is stored over zeros (the one before it emptied so): one
  // whose store was cut short ends in them. Read without them, it is a
  // journal cut short, not a foreign one.
  if (read == JournalRead::kForeign) {
    std::size_t end = start.size();
    while (end > 0 && start[end - 1] == 0) --end;
    Journal unused;
    std::string ignored;
    if (end < start.size() && DecodeEntries(start.first(end), &unused,
                                            &ignored) == JournalRead::kCut) {
      why->clear();
      return JournalRead::kCut;
    }
  }
  if (read == JournalRead::kCut && bytes.size() > kMaxJournalBytes) {
    *why = "it is longer than a journal can be";
    return JournalRead::kForeign;
  }
  if (read != JournalRead::kWhole) return read;
  if (j.Regions.size() * sizeof(JournalRegion) > bytes.size()) {
    *why = "it holds more regions than its bytes";
    return JournalRead::kForeign;
  }
  j.Bytes = std::move(bytes);
  *journal = std::move(j);
  return JournalRead::kWhole;
}

std::string JournalBreaks(const Journal& journal) {
  if (EncodedSize(journal) > kMaxJournalBytes) {
    return "it is longer than a journal can be";
  }
  if (journal.Regions.size() > kMaxRegionsPerPost * journal.Posts) {
    return "it holds more regions than a post writes";
  }
  if (std::string b = GroupBreaks(journal); !b.empty()) return b;
  // users.bbs is looked at once, however many pointers a group holds.
  std::optional<std::uint64_t> users_limit;
  auto lastread_limit = [&] {
    if (!users_limit) users_limit = UsersRecords() * kLastReadRecSize;
    return *users_limit;
  };
  std::vector<JournalFile> seen;
  for (const JournalFile& f : journal.Files) {
    // Within the format's limit (lastread.bbs: the records of users.bbs),
    // or no longer than the file already is: a length far beyond both is
    // none that a post saw.
    const FileRole role = RoleOf(f.Name);
    const std::uint64_t limit = std::max(
        role == FileRole::kLastRead ? lastread_limit() : FormatLimit(role),
        CurrentLength(f.Name));
    if (std::string b = FileBreaks(f, seen, journal.Version, limit);
        !b.empty()) {
      return b;
    }
    seen.push_back(f);
    if (RoleOf(f.Name) == FileRole::kSerial &&
        f.LengthBefore > kSerialFileSize) {
      bool cut = false;
      for (const JournalRegion& g : journal.Regions) {
        cut =
            cut || (g.Kind == RegionKind::kCut && &journal.Files[g.File] == &f);
      }
      if (!cut && journal.Version == kJournalVersion) {
        return "its length of " + f.Name + " before lies past its serial";
      }
    }
  }
  for (const JournalRegion& g : journal.Regions) {
    if (std::string b = RegionBreaks(g, journal); !b.empty()) return b;
    if (std::uint64_t{g.At} + g.OldLength +
            (journal.Version == 1 ? 0 : g.NewLength) >
        journal.Bytes.size()) {
      return "a region's bytes are not in it";
    }
    if (g.Kind == RegionKind::kPointer) {
      if (std::uint64_t{g.Offset} + g.NewLength > lastread_limit()) {
        return "its pointer lies past the records of " +
               std::string(kUsersFileName);
      }
    }
  }
  if (journal.Regions.size() * sizeof(JournalRegion) >
      std::max(journal.Bytes.size(), EncodedSize(journal))) {
    return "it holds more regions than its bytes";
  }
  return "";
}

std::int16_t CheckJournal(const Journal& journal, JournalFit* fit) {
  *fit = JournalFit::kOvertaken;
  FilesNow now;
  if (std::int16_t r = OpenFilesNow(journal, &now); r != kDosOk) return r;
  if (!LengthsFit(journal, now)) return kDosOk;
  std::vector<RegionNow> states;
  if (std::int16_t r = JudgeAll(journal, now, &states); r != kDosOk) return r;
  for (RegionNow s : states) {
    if (s == RegionNow::kForeign) return kDosOk;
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
  std::vector<RecordFile> files(journal.Files.size());
  // Cut back first, the last written file first: when that fails, the file
  // keeps the post's bytes, which a later recovery still recognises.
  for (std::size_t k = journal.Files.size(); k-- > 0;) {
    const JournalFile& f = journal.Files[k];
    if (f.Created) continue;
    std::int16_t r = OpenNamed(f.Name, &files[k]);
    // A file that was empty and is gone has nothing to get back.
    if (r == kDosFileNotFound && f.LengthBefore == 0) continue;
    if (r == kDosOk) r = host.Truncate(files[k].Id(), f.LengthBefore);
    if (r != kDosOk) note(r);
  }
  for (auto g = journal.Regions.rbegin(); g != journal.Regions.rend(); ++g) {
    RecordFile& file = files[g->File];
    if (journal.Files[g->File].Created || !file.IsOpen() || g->OldLength == 0) {
      continue;
    }
    if (std::int16_t r = host.WriteAt(file.Id(), g->Offset, journal.OldOf(*g));
        r != kDosOk) {
      note(r);
    }
  }
  for (std::size_t k = 0; k < journal.Files.size(); ++k) {
    if (files[k].IsOpen()) {
      if (std::int16_t r = files[k].Close(); r != kDosOk) note(r);
    }
    if (!journal.Files[k].Created) continue;
    std::string name;
    std::int16_t r =
        host.ResolveDosName(Base().DataPath + journal.Files[k].Name, &name);
    if (r == kDosOk) r = host.RemoveFile(name);
    if (r != kDosOk && r != kDosFileNotFound) note(r);
  }
  return first;
}

std::int16_t RollBackJournal(bool discard, RollBack* outcome,
                             std::string* journal_name, Journal* found,
                             std::string* why) {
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
  Journal journal;
  std::string broken;
  const JournalRead read = DecodeJournal(std::move(bytes), &journal, &broken);
  // Nothing, or a journal never written whole: no base file was touched.
  if (read == JournalRead::kNone) return h.Remove();
  if (read == JournalRead::kCut) {
    *outcome = RollBack::kRemoved;
    return h.Remove();
  }
  if (read == JournalRead::kWhole) broken = JournalBreaks(journal);
  if (why != nullptr) *why = broken;
  if (!broken.empty()) {
    if (discard) {
      *outcome = RollBack::kDiscarded;
      return h.Remove();
    }
    *outcome = RollBack::kForeign;
    return h.Close();
  }
  if (found != nullptr) *found = journal;

  FilesNow now;
  std::vector<RegionNow> states;
  if ((r = OpenFilesNow(journal, &now)) != kDosOk ||
      (r = JudgeAll(journal, now, &states)) != kDosOk) {
    return r;
  }
  const bool ours = LengthsFit(journal, now) &&
                    std::none_of(states.begin(), states.end(), [](RegionNow s) {
                      return s == RegionNow::kForeign;
                    });
  ForgetToIdxWindow();
  if (ours) {
    now.files.clear();
    if ((r = UndoJournal(journal)) != kDosOk) return r;
    *outcome = RollBack::kRolledBack;
    if ((r = h.Empty()) != kDosOk) return r;
    return h.Close();
  }
  // The posts are finished in order while each one's message is whole; the
  // first that is not and those after it are what a single post's message
  // that is not whole is.
  std::uint16_t whole_posts = 0;
  std::vector<std::uint8_t> idx;
  for (bool whole = true; whole && whole_posts < journal.Posts;) {
    if ((r = MessageWhole(journal, states, now, whole_posts, &idx, &whole)) !=
        kDosOk) {
      return r;
    }
    if (whole) ++whole_posts;
  }
  bool equal = true;
  if (whole_posts < journal.Posts &&
      (r = ParallelCountsEqual(&equal)) != kDosOk) {
    return r;
  }
  if (whole_posts > 0 && (equal || discard)) {
    if ((r = FinishPost(journal, states, now, whole_posts)) != kDosOk) return r;
    for (RecordFile& f : now.files) {
      if (f.IsOpen() && (r = f.Close()) != kDosOk) return r;
    }
    *outcome = RollBack::kFinished;
    if ((r = h.Empty()) != kDosOk) return r;
    return h.Close();
  }
  now.files.clear();
  if (!equal && !discard) {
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
    case RollBack::kFinished:
      return "A post cut short was finished from " + name;
    case RollBack::kDropped:
      return name +
             " is dropped: other programs have written to the base "
             "since the post it describes";
    default:
      return "";
  }
}

std::string ForeignJournalCause(std::string_view journal_name,
                                std::string_view why) {
  return std::string(journal_name) + " in " + Base().DataPath +
         " is no journal of kivran's (" + std::string(why) +
         "): nothing was written from it; hmb repair --discard drops it";
}

std::int16_t RecoverJournal() {
  RollBack outcome = RollBack::kNone;
  std::string name;
  std::string why;
  std::int16_t r = RollBackJournal(false, &outcome, &name, nullptr, &why);
  if (r != kDosOk) {
    SetBaseFailure(FailureText(
        "recovering " + (name.empty() ? std::string(kJournalName) : name), r));
    return r;
  }
  if (outcome == RollBack::kRefused) {
    SetBaseFailure(std::string(kBaseNotConsistent));
    return kBaseNotAppendable;
  }
  if (outcome == RollBack::kForeign) {
    SetBaseFailure(ForeignJournalCause(name, why));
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
  // Whatever the file holds may be a journal's bytes until it is emptied.
  held_ = 0;
  if ((r = host.FileSize(id_, &held_)) != kDosOk) {
    (void)Close();
    return r;
  }
  return kDosOk;
}

std::int16_t JournalFileHandle::Size(std::uint64_t* bytes) {
  return TheHost().FileSize(id_, bytes);
}

std::int16_t JournalFileHandle::HoldsNothing(bool* nothing) {
  *nothing = held_ == 0;
  if (*nothing) return kDosOk;
  std::array<std::uint8_t, kMagic.size()> start{};
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>(held_, start.size()));
  std::size_t got = 0;
  if (std::int16_t r =
          TheHost().ReadAt(id_, 0, std::span(start.data(), n), &got);
      r != kDosOk) {
    return r;
  }
  *nothing = got == n && std::all_of(start.begin(), start.begin() + n,
                                     [](std::uint8_t b) { return b == 0; });
  return kDosOk;
}

std::int16_t JournalFileHandle::ReadAll(std::vector<std::uint8_t>* bytes) {
  Host& host = TheHost();
  std::uint64_t size = 0;
  if (std::int16_t r = host.FileSize(id_, &size); r != kDosOk) return r;
  // A journal is never longer: what lies past is not read.
  size = std::min<std::uint64_t>(size, kMaxJournalBytes + 1);
  bytes->assign(static_cast<std::size_t>(size), 0);
  std::size_t got = 0;
  if (size == 0) return kDosOk;
  if (std::int16_t r = host.ReadAt(id_, 0, *bytes, &got); r != kDosOk) {
    return r;
  }
  bytes->resize(got);
  return kDosOk;
}

std::int16_t JournalFileHandle::Store(std::span<const std::uint8_t> bytes) {
  held_ = std::max<std::uint64_t>(held_, bytes.size());
  return TheHost().WriteAt(id_, 0, bytes);
}

std::int16_t JournalFileHandle::Empty() {
  held_ = 0;
  return TheHost().Truncate(id_, 0);
}

std::int16_t JournalFileHandle::Zero() {
  // Zeros a piece at a time, so that a long journal left by another run
  // needs no buffer of its size. The mark at the start goes with the first
  // write: from then on the file holds no journal.
  static constexpr std::size_t kPiece = 64 * 1024;
  static const std::vector<std::uint8_t> zeros(kPiece, 0);
  for (std::uint64_t at = 0; at < held_; at += kPiece) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, held_ - at));
    if (std::int16_t r = TheHost().WriteAt(id_, at, std::span(zeros.data(), n));
        r != kDosOk) {
      return r;
    }
  }
  held_ = 0;
  return kDosOk;
}

std::int16_t JournalFileHandle::Remove() {
  (void)Close();  // removed by name whatever the close answers
  // name_ outlives the close, which is why the file can still be removed here. A file already
  // missing counts as success.
  std::int16_t r = TheHost().RemoveFile(name_);
  return r == kDosFileNotFound ? kDosOk : r;
}

std::int16_t JournalFileHandle::Close() {
  if (id_ == kNoFile) return kDosFileNotOpen;
  FileId id = id_;
  // Cleared before the host is called, so that even a failed close is not tried again on the same
  // id, by the destructor for one.
  id_ = kNoFile;
  return TheHost().Close(id);
}

}  // namespace kivran

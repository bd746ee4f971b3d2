// What a post changes in the files of the base, described once: the in-memory
// undo of a failed post applies it backwards, and its byte encoding is the
// rollback journal KIVRAN.JNL in the data path, which lets the next run (or
// hmb repair) take back a post whose process died in the middle of it.
//
// KIVRAN.JNL, little-endian, no padding:
//   header, 12 bytes
//     Magic       8 bytes  @0   "KIVRJNL" and 1Ah
//     Version     uint16   @8   1
//     FileCount   uint16   @10
//   then FileCount files, each
//     NameLen     byte          1..255
//     Name        NameLen bytes the file's name in the data path, as the
//                               base opens it ("msghdr.bbs")
//     Flags       byte          bit 0: the file did not exist before
//     LengthBefore uint32       bytes
//     LengthAfter uint32        bytes
//     RegionCount uint16
//     then RegionCount regions, each
//       Offset    uint32        first byte written
//       OldLength uint32        bytes the file held from Offset on before,
//                               up to NewLength (0 for appended bytes)
//       OldBytes  OldLength bytes
//       NewLength uint32        bytes written at Offset
//       NewSum    uint32        CRC-32 of those bytes
//   trailer, 8 bytes
//     Length      uint32        bytes of the whole journal, trailer included
//     Sum         uint32        CRC-32 of every byte before it
// A journal is whole only when its trailer matches; an empty file holds no
// journal.
#ifndef KIVRAN_MSGBASE_JOURNAL_H_
#define KIVRAN_MSGBASE_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivran {

inline constexpr std::string_view kJournalName = "KIVRAN.JNL";
inline constexpr std::uint16_t kJournalVersion = 1;
inline constexpr std::size_t kJournalHeaderSize = 12;
inline constexpr std::size_t kJournalTrailerSize = 8;

// CRC-32 (the polynomial of zip and Ethernet) of `bytes`.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// One stretch of a file that a change writes at once.
struct JournalRegion {
  std::uint32_t Offset = 0;
  // The bytes the file held from Offset on before the change, as far as it
  // reached and at most NewLength of them.
  std::vector<std::uint8_t> OldBytes;
  std::uint32_t NewLength = 0;
  std::uint32_t NewSum = 0;  // CRC-32 of the bytes written
};

struct JournalFile {
  std::string Name;      // in the data path, as opened
  bool Created = false;  // the file did not exist before the change
  std::uint32_t LengthBefore = 0;
  std::uint32_t LengthAfter = 0;
  std::vector<JournalRegion> Regions;
};

// Every file a change writes, in the order of its writes.
struct Journal {
  std::vector<JournalFile> Files;

  // The entry of `name`, added (with `length_before`, `created`) when it is
  // not there yet.
  JournalFile& FileNamed(std::string_view name, std::uint32_t length_before,
                         bool created);
  bool empty() const { return Files.empty(); }
  // No files: the journal of a new change. The storage of the entries is
  // kept for the files named next.
  void Clear();

 private:
  std::vector<JournalFile> spare_;
  std::size_t next_spare_ = 0;  // the first of spare_ not taken again
};

// The bytes of KIVRAN.JNL for `journal` (new bytes are not stored).
std::vector<std::uint8_t> EncodeJournal(const Journal& journal);
// The same bytes into *out, which is made exactly that long (its earlier
// bytes are all written over; its storage is reused).
void EncodeJournal(const Journal& journal, std::vector<std::uint8_t>* out);
// True with *journal filled when `bytes` is a whole journal of
// version 1; false for anything else, cut or damaged, without reading past
// `bytes`.
bool DecodeJournal(std::span<const std::uint8_t> bytes, Journal* journal);

// How the files of the base stand against a journal.
enum class JournalFit {
  kOurs,       // every region holds its new or its old bytes, every length
               // lies between before and after: it can be rolled back
  kOvertaken,  // another program wrote since
};

// Compares the files named in `journal` (in DataPath) with it; reads only.
// 0 with *fit, or the DOS code of the failing look.
[[nodiscard]] std::int16_t CheckJournal(const Journal& journal,
                                        JournalFit* fit);
// Puts every file of `journal` back as it was before the change, the last
// written first: old bytes written back, lengths cut back, created files
// removed. Each file is opened by name in DataPath. 0, or the first DOS code
// that failed (the rest is still tried).
[[nodiscard]] std::int16_t UndoJournal(const Journal& journal);

// What RollBackJournal found and did.
enum class RollBack {
  kNone,        // no journal, or an empty one (removed): nothing to do
  kRemoved,     // a journal that was not whole: no base file was touched;
                // it is removed
  kRolledBack,  // the post was taken back; the journal is emptied
  kDropped,     // overtaken, the base whole: the journal is removed and
                // the base kept as it is
  kRefused,     // overtaken, the base torn: nothing changed
};

// Recovers what KIVRAN.JNL in DataPath holds. The caller holds the base
// lock. With `discard`, a journal that would be refused is removed instead
// (the sysop's word). 0 with *outcome and, when given, the journal's name as
// found and the whole journal read; or the DOS code that failed.
[[nodiscard]] std::int16_t RollBackJournal(bool discard, RollBack* outcome,
                                           std::string* journal_name = nullptr,
                                           Journal* found = nullptr);

// The cause given when a journal is overtaken on a torn base.
inline constexpr std::string_view kBaseNotConsistent =
    "the message base is not consistent: run hmb repair or the BBS's own "
    "repair";

// The sysop's line for what RollBackJournal did with the journal
// `journal_name`: for a post rolled back and for a journal dropped; empty for
// the rest.
std::string JournalNotice(RollBack outcome, std::string_view journal_name);

// Under the base lock: RollBackJournal, with the cause (LastBaseFailure) and
// the line (BaseNotice) for the sysop. 0 when the base may be written, -3
// when it is torn, or the DOS code that failed.
[[nodiscard]] std::int16_t RecoverJournal();

// The journal file of the data path, opened by name; created when missing
// only with `create`. 0, 2 (missing, `create` false) or a DOS code.
class JournalFileHandle {
 public:
  JournalFileHandle() = default;
  ~JournalFileHandle();
  JournalFileHandle(const JournalFileHandle&) = delete;
  JournalFileHandle& operator=(const JournalFileHandle&) = delete;

  [[nodiscard]] std::int16_t Open(bool create);
  [[nodiscard]] std::int16_t Size(std::uint64_t* bytes);
  // The whole file.
  [[nodiscard]] std::int16_t ReadAll(std::vector<std::uint8_t>* bytes);
  // The empty file := `bytes`.
  [[nodiscard]] std::int16_t Store(std::span<const std::uint8_t> bytes);
  // Cut to 0 bytes: it holds nothing.
  [[nodiscard]] std::int16_t Empty();
  [[nodiscard]] std::int16_t Remove();
  [[nodiscard]] std::int16_t Close();
  const std::string& Name() const { return name_; }
  bool IsOpen() const;

 private:
  int id_ = -1;
  std::string name_;
};

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_JOURNAL_H_

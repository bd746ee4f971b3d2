// What a post changes in the files of the base, described once. The post
// builds the description under the base lock, its writes are made by walking
// it, a failed post takes it back, and its byte encoding is the journal
// KIVRAN.JNL in the data path, which lets the next run (or hmb repair)
// finish or take back a post whose process died in the middle of it.
//
// KIVRAN.JNL, version 2, little-endian, no padding, read from the start of
// the file (bytes after the trailer are not part of it):
//   header, 16 bytes
//     Magic       8 bytes  @0   "KIVRJNL" and 1Ah
//     Version     uint16   @8   2
//     Posts       uint16   @10  posts the change holds (1, or a group's)
//     FileCount   uint16   @12
//     RegionCount uint16   @14
//   then FileCount files, each
//     NameLen     byte          1..255
//     Name        NameLen bytes the file's name in the data path, as kivran
//                               spells it ("msghdr.bbs")
//     Flags       byte          bit 0: the file did not exist before
//     LengthBefore uint32       bytes
//     LengthAfter uint32        bytes
//   then RegionCount regions, in the order they are written, each
//     File        byte          the file's place among the files above
//     Kind        byte          what the bytes are (RegionKind)
//     Post        uint16        the post of the change they belong to
//     Offset      uint32        first byte written (for a cut: the length
//                               the file is cut to)
//     OldLength   uint32        bytes the file held there before (the part
//                               inside LengthBefore; for a cut, the bytes
//                               cut off)
//     NewLength   uint32        bytes written (0 for a cut)
//     OldBytes    OldLength bytes
//     NewBytes    NewLength bytes
//   trailer, 8 bytes
//     Length      uint32        bytes of the journal, trailer included
//     Sum         uint32        CRC-32 of every byte before it
// Version 1 (older copies of kivran) has a 12-byte header without Posts and
// RegionCount, each file followed by its own regions (Offset, OldLength,
// OldBytes, NewLength, NewSum: a CRC-32 of the new bytes, which are not
// kept); it is still read and taken back by its own rules.
//
// A group of replies (several posts as one change) is held the same way:
// Posts above 1, each region naming its post, the regions of one kind of
// all the posts together in the order of the posts, so that a file's
// appended records are one write. The counters, the pointer and the serial
// are kept as each post leaves them, each over the bytes the post before
// left there; only the last is written. A group whose posts are not each a
// whole post, whose records do not follow each other, or that writes a
// place twice otherwise, is no journal of ours. Recovery takes a group back
// whole, or, overtaken, finishes its posts in order while each one's
// message is whole; the first that is not and those after it are what the
// message of a single post is.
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
inline constexpr std::uint16_t kJournalVersion = 2;
inline constexpr std::size_t kJournalHeaderSize = 16;
inline constexpr std::size_t kJournalTrailerSize = 8;
// The most a journal may hold; a post that would need more is not made.
inline constexpr std::size_t kMaxJournalBytes = 16 * 1024 * 1024;

// CRC-32 (the polynomial of zip and Ethernet) of `bytes`; with `before`,
// the CRC-32 of the bytes that `before` is the CRC-32 of, then `bytes`.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes,
                    std::uint32_t before = 0);

// What the bytes of a region are to the post. The four records of the
// message (addressee, index entry, text, header) make it whole; the rest is
// what a post finishes once its message is whole.
enum class RegionKind : std::uint8_t {
  kAddressee = 1,   // msgtoidx.bbs record
  kCounters = 2,    // msginfo.bbs record
  kIndexEntry = 3,  // msgidx.bbs record
  kText = 4,        // msgtxt.bbs blocks
  kHeader = 5,      // msghdr.bbs record
  kListEntry = 6,   // 2 bytes of netmail.bbs or echomail.bbs
  kPointer = 7,     // 2 bytes of lastread.bbs: the user's pointer
  kLink = 8,        // 2 bytes of msghdr.bbs: the answered header's link
  kSerial = 9,      // KIVRAN.SEQ's serial
  kCut = 10,        // KIVRAN.SEQ cut to its serial
  kOld = 0,         // version 1: a region of unknown kind
};

// One stretch of a file that the change writes at once (or, kCut, where it
// is cut). Its old and new bytes lie in Journal::Bytes from At on, the old
// ones first.
struct JournalRegion {
  std::uint8_t File = 0;  // the place of its file in Journal::Files
  RegionKind Kind = RegionKind::kOld;
  std::uint16_t Post = 0;
  std::uint32_t Offset = 0;
  std::uint32_t At = 0;
  std::uint32_t OldLength = 0;
  std::uint32_t NewLength = 0;
};

struct JournalFile {
  std::string Name;      // in the data path, as kivran spells it
  bool Created = false;  // the file did not exist before the change
  std::uint32_t LengthBefore = 0;
  std::uint32_t LengthAfter = 0;
};

// The change: its files, in the order of their first writes, and its
// regions in the order they are written.
struct Journal {
  std::uint16_t Version = kJournalVersion;
  std::uint16_t Posts = 1;
  std::vector<JournalFile> Files;
  std::vector<JournalRegion> Regions;
  std::vector<std::uint8_t> Bytes;  // the regions' old and new bytes
  // Version 1 only: the CRC-32 of each region's new bytes.
  std::vector<std::uint32_t> NewSums;

  // The place of the file `name`, added (with `length_before`, `created`)
  // when it is not there yet.
  std::size_t FileNamed(std::string_view name, std::uint32_t length_before,
                        bool created);
  // Adds a region of file `file` at `offset` writing `new_bytes` over
  // `old_bytes` (the part of the file there before), and grows the file's
  // LengthAfter to its end.
  void AddRegion(std::size_t file, RegionKind kind, std::uint32_t offset,
                 std::span<const std::uint8_t> old_bytes,
                 std::span<const std::uint8_t> new_bytes);
  // Adds the cut of file `file` to `length`, with the bytes cut off.
  void AddCut(std::size_t file, std::uint32_t length,
              std::span<const std::uint8_t> cut_bytes);
  std::span<const std::uint8_t> OldOf(const JournalRegion& g) const {
    return std::span(Bytes).subspan(g.At, g.OldLength);
  }
  std::span<const std::uint8_t> NewOf(const JournalRegion& g) const {
    return std::span(Bytes).subspan(g.At + g.OldLength, g.NewLength);
  }
  bool empty() const { return Files.empty(); }
  // Nothing: the description of a new change (the storage is kept).
  void Clear();

 private:
  // Where FileNamed looks first.
  std::size_t next_file_ = 0;
};

// The bytes of KIVRAN.JNL for `journal` into *out, which is made exactly
// that long (its storage is reused).
void EncodeJournal(const Journal& journal, std::vector<std::uint8_t>* out);
std::vector<std::uint8_t> EncodeJournal(const Journal& journal);

// What the bytes at the start of KIVRAN.JNL hold.
enum class JournalRead {
  kNone,     // no journal: empty, or not beginning with the journal's mark
  kCut,      // the start of a journal that was never written whole
  kWhole,    // a whole journal of version 1 or 2, in *journal
  kForeign,  // something that no post of kivran writes (*why says what)
};

// Reads `bytes` (the start of the file), never past them; a whole journal
// is decoded into *journal, which keeps `bytes` as its Bytes (the regions
// point into them, so that reading takes at most twice its size). The fields
// read are checked as they come against what one post can hold (the names
// and format limits of JournalBreaks, without the look at users.bbs), so
// that a field out of bounds is kForeign even when the journal is cut.
JournalRead DecodeJournal(std::vector<std::uint8_t> bytes, Journal* journal,
                          std::string* why = nullptr);

// Whether `journal` breaks what a post of kivran can write: a name other
// than those of the files a post changes (as kivran spells them), a file
// named twice, a region or length past its file's format limit (lastread.bbs:
// the records of users.bbs in DataPath), a region of the wrong kind or size
// for its file, more than kMaxJournalBytes encoded, or more memory than its
// encoding. Empty when it holds; else what it breaks. Reads users.bbs only.
std::string JournalBreaks(const Journal& journal);

// How the files of the base stand against a journal.
enum class JournalFit {
  kOurs,       // every region holds the post's old or new bytes (or is not
               // yet written), every length lies between before and after:
               // it can be taken back
  kOvertaken,  // another program wrote since
};

// Compares the files named in `journal` (in DataPath) with it; reads only.
// 0 with *fit, or the DOS code of the failing look.
[[nodiscard]] std::int16_t CheckJournal(const Journal& journal,
                                        JournalFit* fit);
// Puts every file of `journal` back as it was before the change: lengths
// cut back, old bytes written back (the last written first), created files
// removed. Each file is opened by name in DataPath. 0, or the first DOS code
// that failed (the rest is still tried).
[[nodiscard]] std::int16_t UndoJournal(const Journal& journal);

// What RollBackJournal found and did.
enum class RollBack {
  kNone,        // no journal, or an empty one (removed): nothing to do
  kRemoved,     // a journal that was not whole: no base file was touched;
                // it is removed
  kRolledBack,  // the post was taken back; the journal is emptied
  kFinished,    // overtaken, the post's message whole: the post was
                // finished; the journal is emptied
  kDropped,     // overtaken, the message not whole, the base whole: the
                // journal is removed and the base kept as it is
  kRefused,     // overtaken, the base torn: nothing changed
  kForeign,     // no journal of kivran's: nothing changed, it is kept
  kDiscarded,   // refused or foreign, removed on the sysop's word
};

// Recovers what KIVRAN.JNL in DataPath holds. The caller holds the base
// lock. With `discard`, a journal that would be refused or is foreign is
// removed instead (the sysop's word). 0 with *outcome and, when given, the
// journal's name as found, the whole journal read and (kForeign) what it
// breaks; or the DOS code that failed.
[[nodiscard]] std::int16_t RollBackJournal(bool discard, RollBack* outcome,
                                           std::string* journal_name = nullptr,
                                           Journal* found = nullptr,
                                           std::string* why = nullptr);

// The cause given when a journal is overtaken on a torn base.
inline constexpr std::string_view kBaseNotConsistent =
    "the message base is not consistent: run hmb repair or the BBS's own "
    "repair";

// The sysop's line for what RollBackJournal did with the journal
// `journal_name`: for a post taken back, finished or dropped; empty for the
// rest.
std::string JournalNotice(RollBack outcome, std::string_view journal_name);
// The cause of the refusal of a foreign journal: "KIVRAN.JNL in DIR is no
// journal of kivran's (WHY): nothing was written from it; hmb repair
// --discard drops it".
std::string ForeignJournalCause(std::string_view journal_name,
                                std::string_view why);

// Under the base lock: RollBackJournal, with the cause (LastBaseFailure) and
// the line (BaseNotice) for the sysop. 0 when the base may be written, -3
// when it is torn or the journal is foreign, or the DOS code that failed.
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
  // Whether the file holds nothing: no byte, or zeros where a journal's
  // mark would begin (a journal emptied by writing it over).
  [[nodiscard]] std::int16_t HoldsNothing(bool* nothing);
  // The start of the file, at most kMaxJournalBytes + 1 bytes of it (a
  // journal never holds more).
  [[nodiscard]] std::int16_t ReadAll(std::vector<std::uint8_t>* bytes);
  // The file's start := `bytes` (what lies after them is not part of the
  // journal, which ends with its own length).
  [[nodiscard]] std::int16_t Store(std::span<const std::uint8_t> bytes);
  // Cut to 0 bytes: it holds nothing.
  [[nodiscard]] std::int16_t Empty();
  // Written over with zeros over all it held since it was opened (its
  // length then, or the longest journal stored since): it holds nothing,
  // and no older journal shows through a later, shorter one. Cheaper than
  // a cut, which the file system must record: a post empties it so, and
  // the next post writes over it from the start.
  [[nodiscard]] std::int16_t Zero();
  [[nodiscard]] std::int16_t Remove();
  [[nodiscard]] std::int16_t Close();
  const std::string& Name() const { return name_; }
  bool IsOpen() const;

 private:
  int id_ = -1;
  std::string name_;
  // The bytes from the start that may hold other than zeros.
  std::uint64_t held_ = 0;
};

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_JOURNAL_H_

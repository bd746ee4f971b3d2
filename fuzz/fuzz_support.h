// What the fuzz targets share: one scratch directory per process, emptied
// for each input; the input cut into files; and the check of a property,
// which ends the process (and so shows the input) when it does not hold.
#ifndef KIVRAN_FUZZ_FUZZ_SUPPORT_H_
#define KIVRAN_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivran {

using Bytes = std::vector<std::uint8_t>;

// The process's scratch directory (absolute, no trailing slash), made at
// the first call and removed at exit; and a subdirectory of it, made when
// missing. Every target puts its files there.
const std::string& ScratchDir();
std::string ScratchSubdir(std::string_view name);
// Removes every entry of `dir`, keeping the directory itself.
void EmptyDir(const std::string& dir);
// Writes `bytes` as the whole of `dir`/`name`.
void PutFile(const std::string& dir, std::string_view name,
             std::span<const std::uint8_t> bytes);
// The whole of `dir`/`name`; `exists` (when given) tells whether it is
// there.
Bytes GetFile(const std::string& dir, std::string_view name,
              bool* exists = nullptr);
// Every file of `dir` with its bytes, by name.
std::vector<std::pair<std::string, Bytes>> DirFiles(const std::string& dir);

// A fuzz input cut into parts: each part is a little-endian uint16 length
// and that many bytes (a length past the end takes what is left). The
// seeds (fuzz/make-seeds.py) are written in this form, one part per file
// in the order the target names them.
class Parts {
 public:
  Parts(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
  // The next part; empty once the input is used up.
  std::span<const std::uint8_t> Next();
  // The next part as text.
  std::string NextText();
  // One byte of the input (0 once it is used up), outside any part.
  std::uint8_t Byte();
  bool Empty() const { return rest_.empty(); }

 private:
  std::span<const std::uint8_t> rest_;
};

// The files of a BBS as the base targets take them from an input, one part
// each, in this order; an empty part leaves its file out.
inline constexpr std::string_view kBbsFiles[] = {
    "msgidx.bbs",   "msginfo.bbs",  "msghdr.bbs",   "msgtxt.bbs",
    "msgtoidx.bbs", "lastread.bbs", "users.bbs",    "Quickcfg.Dat",
    "MSGCFG.DAT",   "netmail.bbs",  "echomail.bbs",
};
// Empties `dir` and writes the files of kBbsFiles from the next parts.
void LayOutBbs(Parts& parts, const std::string& dir);

// Ends the process with a message naming the property that did not hold.
[[noreturn]] void PropertyFailed(std::string_view what,
                                 std::string_view detail);
inline void Require(bool holds, std::string_view what,
                    std::string_view detail = "") {
  if (!holds) PropertyFailed(what, detail);
}

// Bytes shown for a message: printable ASCII as it is, others as \xNN.
std::string Shown(std::string_view bytes);

}  // namespace kivran

#endif  // KIVRAN_FUZZ_FUZZ_SUPPORT_H_

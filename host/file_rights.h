// What the running user may do with a file or folder, and who owns it: for
// hmb's preflight, which tells a sysop before a run that kivran would be
// refused a file, or would leave one that the BBS cannot use.
#ifndef KIVRAN_HOST_FILE_RIGHTS_H_
#define KIVRAN_HOST_FILE_RIGHTS_H_

#include <cstdint>
#include <string>

namespace kivran {

struct FileRights {
  bool is_dir = false;
  bool readable = false;  // by the running user's effective ids
  bool writable = false;
  std::uint32_t owner = 0;  // user id
  std::string owner_name;   // its login name, or the number when none
};

// The rights on `path` (no name resolution: pass the name on disk; links
// are followed). 0, or the DOS code of the failing lookup (2 missing).
[[nodiscard]] std::int16_t GetFileRights(const std::string& path,
                                         FileRights* rights);

// Makes the directory `path` and every missing one above it. Run by root,
// each directory made takes the owner and group of the directory it is
// made in, as files created by the host do, so a sample BBS laid out by
// root in a sysop's folder stays the sysop's. 0 (also when it was already
// there), or the DOS code of the failing step.
[[nodiscard]] std::int16_t MakeDirectories(const std::string& path);

// The running user's effective user id and its login name (or number).
std::string RunningUserName();

}  // namespace kivran

#endif  // KIVRAN_HOST_FILE_RIGHTS_H_

/*
 * Answers what the effective user may do with a path, and creates chains of directories; a failing
 * stat, mkdir or chown comes back as a DOS code. GetFileRights takes type and owner from one stat,
 * asks the kernel about access separately, and shares the name lookup with RunningUserName.
 * MakeDirectories walks from the top of the path down, so that a parent exists before its child is
 * made and can be asked for its owner.
 */
#include "host/file_rights.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "host/dos_codes.h"

namespace kivran {
namespace {

std::string UserName(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace

std::int16_t GetFileRights(const std::string& path, FileRights* rights) {
  *rights = FileRights{};
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return DosCodeFromErrno(errno);
  rights->is_dir = S_ISDIR(st.st_mode);
  // The effective ids, as the kernel decides an open: root may write any
  // file on a writable file system.
  rights->readable = faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
  // Creating a file in a folder needs the right to search it as well.
  const int want = rights->is_dir ? W_OK | X_OK : W_OK;
  rights->writable = faccessat(AT_FDCWD, path.c_str(), want, AT_EACCESS) == 0;
  rights->owner = st.st_uid;
  rights->owner_name = UserName(st.st_uid);
  return 0;
}

std::string RunningUserName() { return UserName(geteuid()); }

std::int16_t MakeDirectories(const std::string& path) {
  const std::filesystem::path full =
      std::filesystem::path(path).lexically_normal();
  std::filesystem::path so_far;
  for (const std::filesystem::path& step : full) {
    so_far /= step;
    // Normalizing keeps a trailing slash: "a/b/" gives the steps a, b and an empty one, which
    // makes nothing.
    if (step.empty() || step == "/" || step == "." || step == "..") continue;
    const std::string dir = so_far.string();
    // Trying first and looking at EEXIST afterwards leaves no gap between a check and the creation
    // in which another process could step in.
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno != EEXIST) return DosCodeFromErrno(errno);
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0) return DosCodeFromErrno(errno);
      if (!S_ISDIR(st.st_mode)) return kDosPathNotFound;
      continue;
    }
    if (::geteuid() != 0) continue;
    struct stat parent;
    const std::string above = so_far.parent_path().empty()
                                  ? std::string(".")
                                  : so_far.parent_path().string();
    if (::stat(above.c_str(), &parent) != 0 ||
        ::chown(dir.c_str(), parent.st_uid, parent.st_gid) != 0) {
      return DosCodeFromErrno(errno);
    }
  }
  return kDosOk;
}

}  // namespace kivran

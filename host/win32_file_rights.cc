// What the running user may do with a file or folder, on Windows. Files
// there have no owner that kivran gives on (owners and links as root are a
// POSIX matter), so the owner is the running user as far as the sysop's
// preflight is concerned; the rights are found by opening.
#include <windows.h>

#include <string>

#include "host/dos_codes.h"
#include "host/file_rights.h"
#include "host/native_host.h"
#include "host/path.h"
#include "host/win32_codes.h"
#include "host/win32_text.h"

namespace kivran {
namespace {

// Whether `path` opens with `access` (a directory through its handle).
bool Opens(const std::wstring& path, DWORD access, bool dir) {
  const HANDLE h = ::CreateFileW(
      path.c_str(), access,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, dir ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  return true;
}

}  // namespace

std::int16_t GetFileRights(const std::string& path, FileRights* rights) {
  *rights = FileRights{};
  const std::wstring wide = SystemPath(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return DosCodeFromWindowsError(::GetLastError());
  }
  rights->is_dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (rights->is_dir) {
    rights->readable = Opens(wide, FILE_LIST_DIRECTORY, true);
    rights->writable = (attrs & FILE_ATTRIBUTE_READONLY) == 0 &&
                       Opens(wide, FILE_ADD_FILE, true);
  } else {
    rights->readable = Opens(wide, GENERIC_READ, false);
    rights->writable = Opens(wide, GENERIC_WRITE, false);
  }
  rights->owner = 0;
  rights->owner_name = RunningUserName();
  return kDosOk;
}

std::string RunningUserName() {
  wchar_t name[257] = {};
  DWORD size = 257;
  if (!::GetUserNameW(name, &size) || size == 0) return "0";
  return Narrow(std::wstring_view(name, size - 1));
}

std::int16_t MakeDirectories(const std::string& path) {
  // Each step from the root on: "C:\", then "C:\BBS\", and so on.
  const std::string full = AbsoluteDirectory(path, NativeHost().CurrentDir());
  std::size_t at = 0;
  while ((at = full.find('\\', at + 1)) != std::string::npos) {
    const std::string dir = full.substr(0, at);
    if (dir.size() <= 2 || dir.back() == ':' || dir == "\\") continue;
    if (::CreateDirectoryW(SystemPath(dir).c_str(), nullptr)) continue;
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) {
      // The share of a UNC path is no directory that can be made.
      if (dir.rfind("\\\\", 0) == 0 && err == ERROR_ACCESS_DENIED) continue;
      return DosCodeFromWindowsError(err);
    }
    const DWORD attrs = ::GetFileAttributesW(SystemPath(dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      return DosCodeFromWindowsError(::GetLastError());
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return kDosPathNotFound;
  }
  return kDosOk;
}

}  // namespace kivran

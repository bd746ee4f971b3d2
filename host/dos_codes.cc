/*
 * Two independent switches: one turns a host errno into a DOS code, the other turns a DOS code
 * into words. Fixed cases return constants and string literals. Only codes without a name share
 * state, a mutex-guarded table that grows by one entry for each new code.
 */
#include "host/dos_codes.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kivran {

std::int16_t DosCodeFromErrno(int err, bool parent_missing) {
  switch (err) {
    case 0:
      return kDosOk;
    case ENOENT:
      // The flag matters for ENOENT alone: 2 without it, 3 with it.
      return parent_missing ? kDosPathNotFound : kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EAGAIN:  // a lock held by another process (EWOULDBLOCK too)
      return kDosAccessDenied;
    case EBADF:
      return kDosFileNotOpen;
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
    case EPIPE:
      return kDosWriteShort;
    case EROFS:
      return kDosWriteProtected;
    default:
      // An errno not listed, such as EIO, becomes 162, so an unexpected failure never reads as
      // success.
      return kDosHardwareFailure;
  }
}

std::string_view DosCodeText(std::int16_t code) {
  switch (code) {
    case kDosOk:
      return "no error";
    case kDosInvalidFunction:
      return "invalid function";
    case kDosFileNotFound:
      return "file not found";
    case kDosPathNotFound:
      return "path not found";
    case kDosTooManyOpenFiles:
      return "too many open files";
    case kDosAccessDenied:
      return "access denied";
    case kDosNotEnoughMemory:
      return "not enough memory";
    case kDosReadShort:
      return "file ends early";
    case kDosWriteShort:
      return "disk full or write failed";
    case kDosFileNotOpen:
      return "file not open";
    case kDosWriteProtected:
      return "write-protected";
    case kDosHardwareFailure:
      return "hardware failure";
    case kDosHeapOverflow:
      return "out of memory";
    default:
      break;
  }
  // The texts of other codes are made once and kept, so that the view stays
  // valid for the run.
  static std::mutex mutex;
  // Never deleted, so views outlive even the destruction of static objects at exit.
  static auto* const others = new std::unordered_map<std::int16_t, std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  // Rehashing moves no element of an unordered_map, so views handed out earlier still hold as
  // entries are added.
  auto [it, added] = others->try_emplace(code);
  if (added) it->second = "error " + std::to_string(code);
  return it->second;
}

}  // namespace kivran

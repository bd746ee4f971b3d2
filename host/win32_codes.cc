/*
 * Turns a Windows error number into the DOS code callers return, and tells separately whether that
 * number means a conflicting open or lock, which the DOS code alone no longer shows.
 */
#include "host/win32_codes.h"

#include "host/dos_codes.h"

namespace kivran {

std::int16_t DosCodeFromWindowsError(std::uint32_t err) {
  switch (err) {
    case 0:
      return kDosOk;
    case kWinFileNotFound:
      return kDosFileNotFound;
    case kWinPathNotFound:
    case kWinInvalidDrive:
    case kWinBadNetPath:
    case kWinBadNetName:
    case kWinInvalidName:
    case kWinBadPathname:
    case kWinDirectory:
    case kWinFilenameExcedRange:
      return kDosPathNotFound;
    case kWinTooManyOpenFiles:
      return kDosTooManyOpenFiles;
    // 5 and 32 both become 5 here, but only 32 counts as held, so WindowsErrorIsHeld needs the
    // Windows number, not this result.
    case kWinAccessDenied:
    case kWinSharingViolation:
    case kWinLockViolation:
      return kDosAccessDenied;
    case kWinHandleDiskFull:
    case kWinDiskFull:
    case kWinDiskQuotaExceeded:
    case kWinFileTooLarge:
    case kWinBrokenPipe:
    case kWinNoData:
      return kDosWriteShort;
    case kWinWriteProtect:
      return kDosWriteProtected;
    // 80, 158 and 183 also end here as 162; Win32Host compares those raw numbers itself.
    default:
      return kDosHardwareFailure;
  }
}

bool WindowsErrorIsHeld(std::uint32_t err) {
  return err == kWinSharingViolation || err == kWinLockViolation;
}

}  // namespace kivran

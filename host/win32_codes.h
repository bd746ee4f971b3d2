// The DOS codes of the Windows system errors, in one table. The error numbers
// are the system's own (winerror.h) written out, so that the table is the
// same on every machine and its tests run on Linux as on Windows.
#ifndef KIVRAN_HOST_WIN32_CODES_H_
#define KIVRAN_HOST_WIN32_CODES_H_

#include <cstdint>

namespace kivran {

// The Windows errors that kivran tells apart.
inline constexpr std::uint32_t kWinFileNotFound = 2;
inline constexpr std::uint32_t kWinPathNotFound = 3;
inline constexpr std::uint32_t kWinTooManyOpenFiles = 4;
inline constexpr std::uint32_t kWinAccessDenied = 5;
inline constexpr std::uint32_t kWinInvalidDrive = 15;
inline constexpr std::uint32_t kWinWriteProtect = 19;
inline constexpr std::uint32_t kWinSharingViolation = 32;
inline constexpr std::uint32_t kWinLockViolation = 33;
inline constexpr std::uint32_t kWinHandleDiskFull = 39;
inline constexpr std::uint32_t kWinBadNetPath = 53;
inline constexpr std::uint32_t kWinBadNetName = 67;
inline constexpr std::uint32_t kWinFileExists = 80;
inline constexpr std::uint32_t kWinBrokenPipe = 109;
inline constexpr std::uint32_t kWinDiskFull = 112;
inline constexpr std::uint32_t kWinInvalidName = 123;
inline constexpr std::uint32_t kWinNotLocked = 158;
inline constexpr std::uint32_t kWinBadPathname = 161;
inline constexpr std::uint32_t kWinAlreadyExists = 183;
inline constexpr std::uint32_t kWinFilenameExcedRange = 206;
inline constexpr std::uint32_t kWinFileTooLarge = 223;
inline constexpr std::uint32_t kWinNoData = 232;  // the pipe is being closed
inline constexpr std::uint32_t kWinDirectory = 267;
inline constexpr std::uint32_t kWinDiskQuotaExceeded = 1295;

// File not found 2; path not found, bad name, name too long 3; too many
// open files 4; access denied, sharing violation, lock violation 5; disk
// full (a quota, a file too large and a closed pipe too, as on POSIX) 101;
// write-protected 150; any other failure 162.
std::int16_t DosCodeFromWindowsError(std::uint32_t err);

// Whether `err` says that another process holds the file: a sharing or a
// lock violation, which is waited for as a held lock.
bool WindowsErrorIsHeld(std::uint32_t err);

}  // namespace kivran

#endif  // KIVRAN_HOST_WIN32_CODES_H_

// The DOS result codes that every file operation of kivran answers with, the
// mapping of a host errno onto them, and their meaning in words for the
// sysop's error lines.
#ifndef KIVRAN_HOST_DOS_CODES_H_
#define KIVRAN_HOST_DOS_CODES_H_

#include <cstdint>
#include <string_view>

namespace kivran {

inline constexpr std::int16_t kDosOk = 0;
// A service this system does not give (as DOS answered a function it did
// not have): the Win32 host's look at other programs' locks.
inline constexpr std::int16_t kDosInvalidFunction = 1;
inline constexpr std::int16_t kDosFileNotFound = 2;
inline constexpr std::int16_t kDosPathNotFound = 3;
inline constexpr std::int16_t kDosTooManyOpenFiles = 4;
inline constexpr std::int16_t kDosAccessDenied = 5;
inline constexpr std::int16_t kDosNotEnoughMemory = 8;
inline constexpr std::int16_t kDosReadShort = 100;   // fewer whole records read
inline constexpr std::int16_t kDosWriteShort = 101;  // fewer bytes stored
inline constexpr std::int16_t kDosFileNotOpen = 103;
inline constexpr std::int16_t kDosWriteProtected = 150;
inline constexpr std::int16_t kDosHardwareFailure = 162;
inline constexpr std::int16_t kDosHeapOverflow = 203;  // run-time error only

// ENOENT means the file itself is missing: a missing directory along the path
// is told apart by the caller (PosixHost checks the parent), which passes
// `parent_missing`.
std::int16_t DosCodeFromErrno(int err, bool parent_missing = false);

// What a DOS code means, in a few lower-case words ("access denied"), for
// lines such as "result 5 (access denied: lastread.bbs in /bbs/data/)". A
// code without a name of its own is "error N".
std::string_view DosCodeText(std::int16_t code);

}  // namespace kivran

#endif  // KIVRAN_HOST_DOS_CODES_H_

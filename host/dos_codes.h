// The DOS result codes that every file operation of kivran answers with, and
// the mapping of a host errno onto them.
#ifndef KIVRAN_HOST_DOS_CODES_H_
#define KIVRAN_HOST_DOS_CODES_H_

#include <cstdint>

namespace kivran {

inline constexpr std::int16_t kDosOk = 0;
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

}  // namespace kivran

#endif  // KIVRAN_HOST_DOS_CODES_H_

// Shared file access: the sharing setting of the process, the one-second
// pause, and the opening of text files that another process may hold.
#ifndef KIVRAN_SHARING_SHARING_H_
#define KIVRAN_SHARING_SHARING_H_

#include <cstdint>
#include <string_view>

#include "host/text_file.h"

namespace kivran {

// True when file sharing is available (always so on the host, where flock
// stands for the DOS sharing modes). Set once by InitFileSharing.
bool ShareAvailable();

// Start-up step of shared file access; run once at program start.
void InitFileSharing();

// Pauses `ms` milliseconds (through the host's pause, which tests replace).
void DelayMs(std::uint16_t ms);

// Opens `name` for reading (mode 'R') or appending ('A'), trying up to 20
// times with a pause of 1000 ms after each attempt that finds the file held
// by another process (a conflicting flock). Any other failure (access
// denied, a directory, a missing file, twins) is final at once. With 'A' a
// missing file is created; an existing one is never cut. Any other mode
// letter opens nothing. True when `f` is open. A failing creation stops the
// program with its run-time error, at "NAME create".
bool OpenTextShared(char mode, std::string_view name, TextFile& f);

}  // namespace kivran

#endif  // KIVRAN_SHARING_SHARING_H_

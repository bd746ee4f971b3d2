// The host of the machine the program is built for: the POSIX host on Linux
// and other POSIX systems (host/posix_host.cc), the Win32 host on Windows
// (host/win32_host.cc). Exactly one of them is compiled in.
#ifndef KIVRAN_HOST_NATIVE_HOST_H_
#define KIVRAN_HOST_NATIVE_HOST_H_

#include <string>
#include <vector>

#include "host/host.h"

namespace kivran {

// The process-wide host of this machine. It is never destroyed, so exit
// handlers can use it at any stop.
Host& NativeHost();

// Makes the stop signals set the Ctrl-C flag: SIGINT and SIGTERM on POSIX
// (and SIGPIPE ignored, so a closed standard output is a failing write);
// Ctrl-C, Ctrl-Break and the console's close, logoff and shutdown on Windows,
// where standard output is also put in binary mode. main calls it once.
void InstallStopSignals();

// The program's arguments as bytes in the character set of the BBS's files:
// on POSIX argv as given; on Windows the system's wide command line split
// as the C runtime splits it and converted with the OEM code page, which
// the DOS programs beside kivran use for their names.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace kivran

#endif  // KIVRAN_HOST_NATIVE_HOST_H_

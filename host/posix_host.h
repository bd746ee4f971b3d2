// The host on Linux and other POSIX systems.
#ifndef KIVRAN_HOST_POSIX_HOST_H_
#define KIVRAN_HOST_POSIX_HOST_H_

#include "host/host.h"

namespace kivran {

// The process-wide POSIX host. It is never destroyed, so exit handlers can
// use it at any stop.
Host& PosixHostInstance();

// Makes SIGINT and SIGTERM set the Ctrl-C flag and ignores SIGPIPE, so a
// closed standard output is a failing write. main calls it once.
void InstallStopSignals();

}  // namespace kivran

#endif  // KIVRAN_HOST_POSIX_HOST_H_

// The host on Linux and other POSIX systems.
#ifndef KIVRAN_HOST_POSIX_HOST_H_
#define KIVRAN_HOST_POSIX_HOST_H_

#include "host/host.h"
#include "host/native_host.h"

namespace kivran {

// The process-wide POSIX host. It is never destroyed, so exit handlers can
// use it at any stop.
Host& PosixHostInstance();

}  // namespace kivran

#endif  // KIVRAN_HOST_POSIX_HOST_H_

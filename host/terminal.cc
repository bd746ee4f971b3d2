#include "host/terminal.h"

#include <poll.h>
#include <unistd.h>

namespace kivran {

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool OutputReaderGone() {
  // A pipe without a reader polls as an error at once; a terminal, a file
  // or a pipe still read does not.
  struct pollfd p = {.fd = STDOUT_FILENO, .events = 0, .revents = 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace kivran

// Standard input and output on Windows, for hmb.
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "host/terminal.h"

namespace kivran {

bool InputIsTerminal() { return ::_isatty(_fileno(stdin)) != 0; }

bool OutputReaderGone() {
  // A pipe whose reader has gone fails the next write (the console write
  // then stops hmb with 101); asking before is not needed there.
  return false;
}

}  // namespace kivran

// What hmb needs to know of its standard input and output beyond what the
// Host seam gives: whether a person types the input, and whether the reader
// of the output has gone (a pipe closed by `head`).
#ifndef KIVRAN_HOST_TERMINAL_H_
#define KIVRAN_HOST_TERMINAL_H_

namespace kivran {

// True when standard input is a terminal.
bool InputIsTerminal();

// True when standard output is a pipe or socket whose reading end is
// closed, so that every write to it fails.
bool OutputReaderGone();

}  // namespace kivran

#endif  // KIVRAN_HOST_TERMINAL_H_

#include "host/host.h"

#include <array>
#include <cstdlib>
#include <new>
#include <string>

#include "host/dos_codes.h"
#include "host/native_host.h"

namespace kivran {
namespace {

Host* installed_host = nullptr;

}  // namespace

Host& TheHost() {
  return installed_host != nullptr ? *installed_host : NativeHost();
}

ScopedHost::ScopedHost(Host& host) : previous_(installed_host) {
  installed_host = &host;
}

ScopedHost::~ScopedHost() { installed_host = previous_; }

void Host::WriteLine(std::string_view text) {
  CheckBreak();
  std::string line(text);
  line += "\r\n";
  WriteConsoleOrStop(line);
}

void Host::WriteConsoleOrStop(std::string_view bytes) {
  if (std::int16_t code = WriteConsole(bytes); code != 0) {
    // A write given up for a stop signal ends the run as the signal does,
    // and in the exit chain of that stop it is only given up: the stop
    // stays the signal's.
    CheckBreak();
    if (StoppingForBreak()) return;
    RunTimeError(code, "console write");
  }
}

ExitProc Host::SetExitProc(ExitProc proc) {
  ExitProc before = exit_proc_;
  exit_proc_ = proc;
  return before;
}

void Host::RunExitChain() {
  // A handler reinstates the one before it; clearing the head first makes
  // a handler that forgets to do so end the chain instead of looping. A stop
  // inside a handler (a failing console write while standard output is gone)
  // comes back here and goes on with the handlers still left, so the base is
  // closed whichever handler fails; each handler still runs only once.
  // A heap that runs out inside a handler ends that handler only: the rest
  // still run, and the stop becomes run-time error 203.
  stopping_ = true;
  while (exit_proc_ != nullptr) {
    ExitProc proc = exit_proc_;
    exit_proc_ = nullptr;
    try {
      proc();
    } catch (const std::bad_alloc&) {
      heap_ran_out_ = true;
    }
  }
  stopping_ = false;
  break_stop_ = false;
}

void Host::Exit(int code) {
  RunExitChain();
  if (heap_ran_out_) StopLine(kDosHeapOverflow, "heap");
  Terminate(code);
  std::abort();  // a host whose Terminate returns is broken
}

void Host::RunTimeError(std::int16_t code, std::string_view location) {
  RunExitChain();
  StopLine(code, location);
}

void Host::StopLine(std::int16_t code, std::string_view location) {
  // Formed without the heap, which may be what ran out.
  std::array<char, 300> line{};
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) {
      if (n < line.size()) line[n++] = c;
    }
  };
  put("Runtime error ");
  // The number in three digits at least, as std::to_string gives it.
  std::array<char, 8> digits{};
  std::size_t d = 0;
  int v = code < 0 ? -code : code;
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  if (code < 0) digits[d++] = '-';
  for (std::size_t pad = d; pad < 3; ++pad) put("0");
  while (d > 0) put(std::string_view(&digits[--d], 1));
  put(" at ");
  put(location.substr(0, line.size() - 32));
  put(".\r\n");
  // The stop goes on even when standard output is gone, and waits for a
  // console that nothing reads no longer than the exit chain's writes do.
  stopping_ = true;
  (void)WriteConsole(std::string_view(line.data(), n));
  stopping_ = false;
  Terminate(code % 256);
  std::abort();
}

void Host::CheckBreak() {
  if (!stopping_ && BreakRequested()) {
    break_stop_ = true;
    Exit(kBreakExitCode);
  }
}

}  // namespace kivran

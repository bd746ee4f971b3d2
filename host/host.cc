#include "host/host.h"

#include <cstdlib>
#include <string>

#include "host/posix_host.h"
#include "strutil/strutil.h"

namespace kivran {
namespace {

Host* installed_host = nullptr;

}  // namespace

Host& TheHost() {
  return installed_host != nullptr ? *installed_host : PosixHostInstance();
}

ScopedHost::ScopedHost(Host& host) : previous_(installed_host) {
  installed_host = &host;
}

ScopedHost::~ScopedHost() { installed_host = previous_; }

void Host::WriteLine(std::string_view text) {
  CheckBreak();
  std::string line(text);
  line += "\r\n";
  std::int16_t code = WriteConsole(line);
  if (code != 0) RunTimeError(code, "console write");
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
  stopping_ = true;
  while (exit_proc_ != nullptr) {
    ExitProc proc = exit_proc_;
    exit_proc_ = nullptr;
    proc();
  }
  stopping_ = false;
}

void Host::Exit(int code) {
  RunExitChain();
  Terminate(code);
  std::abort();  // a host whose Terminate returns is broken
}

void Host::RunTimeError(std::int16_t code, std::string_view location) {
  RunExitChain();
  std::string line = "Runtime error " + ThreeDigits(code) + " at " +
                     std::string(location) + ".\r\n";
  // The stop goes on even when standard output is gone.
  (void)WriteConsole(line);
  Terminate(code % 256);
  std::abort();
}

void Host::CheckBreak() {
  if (!stopping_ && BreakRequested()) Exit(kBreakExitCode);
}

}  // namespace kivran

// lock_peers DATA_DIR poll|request WHILE_FILE: another program of the base
// asking for the base lock while kivran runs (make bench-peers), and the
// longest it had to wait.
//
// `poll` tries for the lock every 10 ms, as a program that waits for it in
// a loop does. `request` tries once, and when the lock is held touches
// mbunlock.now in the data path and tries again once a second, as the BBS
// programs that ask for it do; once it has the lock it removes the request.
// Each time it gets the lock it lets it go at once, rests (50 ms, or a
// second for `request`, a wait not counted) and asks again. It stops
// once WHILE_FILE is gone and prints, in milliseconds, the longest wait (one
// still going on counts as far as it went) and then the number of times it
// got the lock.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/posix_host.h"
#include "msgbase/base_state.h"

namespace {

using kivran::FileId;
using kivran::Host;

constexpr std::uint16_t kPollEveryMs = 10;
constexpr std::uint16_t kRequestEveryMs = 1000;
// Between two wants of the lock.
constexpr std::uint16_t kPollRestMs = 50;
constexpr std::uint16_t kRequestRestMs = 1000;

bool Exists(Host& host, const std::string& path) {
  bool exists = false;
  std::int64_t ns = 0;
  return host.ModificationTime(path, &exists, &ns) == kivran::kDosOk && exists;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 ||
      (std::string(argv[2]) != "poll" && std::string(argv[2]) != "request")) {
    std::fprintf(stderr,
                 "usage: lock_peers DATA_DIR poll|request WHILE_FILE\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const bool request = std::string(argv[2]) == "request";
  const std::string while_file = argv[3];
  Host& host = kivran::PosixHostInstance();
  FileId info = kivran::kNoFile;
  if (std::int16_t r = host.OpenExisting(dir + "msginfo.bbs", true, &info);
      r != kivran::kDosOk) {
    std::fprintf(stderr, "lock_peers: cannot open %smsginfo.bbs (code %d)\n",
                 dir.c_str(), r);
    return 1;
  }
  const std::string request_file = dir + "mbunlock.now";
  std::int64_t longest = 0;
  long got = 0;
  std::int64_t asked = host.MonotonicMs();
  bool requested = false;
  while (Exists(host, while_file)) {
    const std::int16_t r = host.TryLockRange(info, kivran::kBaseLockStart,
                                             kivran::kBaseLockLength);
    if (r == kivran::kDosOk) {
      longest = std::max(longest, host.MonotonicMs() - asked);
      ++got;
      if (requested) {
        (void)host.RemoveFile(request_file);
        requested = false;
      }
      (void)host.UnlockRange(info, kivran::kBaseLockStart,
                             kivran::kBaseLockLength);
      host.PauseMs(request ? kRequestRestMs : kPollRestMs);
      asked = host.MonotonicMs();
      continue;
    }
    if (r != kivran::kDosAccessDenied) {
      std::fprintf(stderr, "lock_peers: the lock on %smsginfo.bbs: code %d\n",
                   dir.c_str(), r);
      return 1;
    }
    if (request) {
      if (host.Touch(request_file) != kivran::kDosOk) {
        std::fprintf(stderr, "lock_peers: cannot touch %s\n",
                     request_file.c_str());
        return 1;
      }
      requested = true;
    }
    host.PauseMs(request ? kRequestEveryMs : kPollEveryMs);
  }
  // A wait that had not ended when kivran did counts as far as it went.
  longest = std::max(longest, host.MonotonicMs() - asked);
  if (requested) (void)host.RemoveFile(request_file);
  std::printf("%lld %ld\n", static_cast<long long>(longest), got);
  return 0;
}

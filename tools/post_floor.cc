// post_floor DATA_DIR POSTS [--without-cut]: the system calls that POSTS
// replies must make, and nothing else, timed on the files of a base (make
// bench).
//
// A reply posted under a base lock that is kept across posts makes eleven
// calls, whatever the program around them does: a look at the data path
// (is its listing still fresh), the rollback journal written whole, the
// appends to msgtoidx.bbs, msgidx.bbs, msgtxt.bbs (two blocks), msghdr.bbs
// and the outbound list, msginfo.bbs written over, the board's pointer in
// lastread.bbs, the journal cut to nothing, and the read of the next
// answered header. This program makes exactly those calls, with the sizes
// of the benchmark's replies, through the same host layer as kivran, and
// prints the microseconds they took. --without-cut leaves out the cut of the
// journal, to show what that one call costs on the file system at hand. The
// bytes written are zeros: run it on a throwaway copy of the base only.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/posix_host.h"

namespace {

using kivran::FileId;
using kivran::Host;

constexpr std::size_t kJournalBytes = 1837;  // one reply's journal (version 2)
constexpr std::size_t kToIdxBytes = 36;
constexpr std::size_t kInfoBytes = 406;
constexpr std::size_t kIdxBytes = 3;
constexpr std::size_t kTextBytes = 512;
constexpr std::size_t kHdrBytes = 187;
constexpr std::size_t kListBytes = 2;
constexpr std::size_t kPointerBytes = 2;

struct Opened {
  FileId id = kivran::kNoFile;
  std::uint64_t size = 0;
};

bool Open(Host& host, const std::string& path, Opened* f) {
  if (host.OpenOrCreate(path, &f->id) != 0) {
    std::fprintf(stderr, "post_floor: cannot open %s\n", path.c_str());
    return false;
  }
  return host.FileSize(f->id, &f->size) == 0;
}

bool Append(Host& host, Opened& f, const std::vector<std::uint8_t>& zeros,
            std::size_t n) {
  if (host.WriteAt(f.id, f.size, {zeros.data(), n}) != 0) return false;
  f.size += n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool cut = argc == 3;
  if (argc != 3 && (argc != 4 || std::string(argv[3]) != "--without-cut")) {
    std::fprintf(stderr, "usage: post_floor DATA_DIR POSTS [--without-cut]\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const long posts = std::stol(argv[2]);
  Host& host = kivran::PosixHostInstance();

  Opened journal, toidx, info, idx, text, hdr, list, pointers;
  if (!Open(host, dir + "KIVRAN.JNL", &journal) ||
      !Open(host, dir + "msgtoidx.bbs", &toidx) ||
      !Open(host, dir + "msginfo.bbs", &info) ||
      !Open(host, dir + "msgidx.bbs", &idx) ||
      !Open(host, dir + "msgtxt.bbs", &text) ||
      !Open(host, dir + "msghdr.bbs", &hdr) ||
      !Open(host, dir + "echomail.bbs", &list) ||
      !Open(host, dir + "lastread.bbs", &pointers)) {
    return 1;
  }
  const std::vector<std::uint8_t> zeros(kJournalBytes);
  std::vector<std::uint8_t> header(kHdrBytes);

  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (long i = 0; i < posts && ok; ++i) {
    bool exists = false;
    std::int64_t ns = 0;
    std::size_t got = 0;
    ok = host.ModificationTime(dir, &exists, &ns) == 0 &&
         host.WriteAt(journal.id, 0, {zeros.data(), kJournalBytes}) == 0 &&
         Append(host, toidx, zeros, kToIdxBytes) &&
         host.WriteAt(info.id, 0, {zeros.data(), kInfoBytes}) == 0 &&
         Append(host, idx, zeros, kIdxBytes) &&
         Append(host, text, zeros, kTextBytes) &&
         Append(host, hdr, zeros, kHdrBytes) &&
         Append(host, list, zeros, kListBytes) &&
         host.WriteAt(pointers.id, 0, {zeros.data(), kPointerBytes}) == 0 &&
         (!cut || host.Truncate(journal.id, 0) == 0) &&
         host.ReadAt(hdr.id, static_cast<std::uint64_t>(i) * kHdrBytes, header,
                     &got) == 0;
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (!ok) {
    std::fprintf(stderr, "post_floor: a call failed in %s\n", dir.c_str());
    return 1;
  }
  std::printf(
      "%ld\n",
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  return 0;
}

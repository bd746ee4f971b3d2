// post_floor DATA_DIR POSTS [--without-cut]: the system calls that POSTS
// replies must make, and nothing else, timed on the files of a base (make
// bench).
//
// Under a base lock kept across posts, the first reply of a holding is
// posted alone and the ones after it in groups, each group one change:
// the journal written whole, one append each to msgtoidx.bbs, msgidx.bbs,
// msgtxt.bbs, msghdr.bbs and the outbound list with the records of all its
// replies, msginfo.bbs and the board's pointer in lastread.bbs written once,
// the journal written over with zeros (emptied); and for every reply the
// read of its answered header. This program makes exactly those calls, with
// the sizes of the benchmark's replies and groups, through the same host
// layer as kivran, and prints the microseconds they took. --without-cut
// leaves out the emptying of the journal, to show what that costs on the
// file system at hand. The bytes written are zeros: run it on a throwaway
// copy of the base only.
#include <algorithm>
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
// The replies of a group: as many as its 32 KiB of journal holds.
constexpr long kGroupPosts = 18;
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
  const std::vector<std::uint8_t> zeros(kJournalBytes * kGroupPosts);
  std::vector<std::uint8_t> header(kHdrBytes);

  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  // The first reply alone, then groups.
  for (long done = 0; done < posts && ok;) {
    const long n = done == 0 ? 1 : std::min(kGroupPosts, posts - done);
    const auto k = static_cast<std::size_t>(n);
    ok = host.WriteAt(journal.id, 0, {zeros.data(), kJournalBytes * k}) == 0 &&
         Append(host, toidx, zeros, kToIdxBytes * k) &&
         host.WriteAt(info.id, 0, {zeros.data(), kInfoBytes}) == 0 &&
         Append(host, idx, zeros, kIdxBytes * k) &&
         Append(host, text, zeros, kTextBytes * k) &&
         Append(host, hdr, zeros, kHdrBytes * k) &&
         Append(host, list, zeros, kListBytes * k) &&
         host.WriteAt(pointers.id, 0, {zeros.data(), kPointerBytes}) == 0 &&
         (!cut ||
          host.WriteAt(journal.id, 0, {zeros.data(), kJournalBytes * k}) == 0);
    for (long i = done; i < done + n && ok; ++i) {
      std::size_t got = 0;
      ok = host.ReadAt(hdr.id, static_cast<std::uint64_t>(i) * kHdrBytes,
                       header, &got) == 0;
    }
    done += n;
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

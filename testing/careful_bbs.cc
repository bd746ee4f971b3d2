/*
 * Appends one message to a message base directly through POSIX calls, as a second writer beside
 * kivran. PostAsCarefulBbs opens the five files, takes the lock, compares the record counts,
 * builds every record in memory and only then writes. The File objects close their descriptors on
 * each return path. The _WIN32 branch only reports a test failure.
 */
#include "testing/careful_bbs.h"

#ifdef _WIN32
#include <gtest/gtest.h>

// The careful BBS posts through POSIX calls and OFD locks; the tests that
// use it kill kivran with fork, which Windows has not, and are left out
// there.
namespace kivran {

bool PostAsCarefulBbs(const std::string&, const BbsMessage&, MsgHdr*) {
  ADD_FAILURE() << "PostAsCarefulBbs posts through POSIX calls";
  return false;
}

}  // namespace kivran
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <vector>

namespace kivran {
namespace {

// An open file of the base, closed at the end of its scope.
class File {
 public:
  // O_CREAT makes a missing file as an empty one, which then counts as zero records. Check Ok()
  // before any other use.
  explicit File(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {}
  ~File() {
    if (fd_ >= 0) close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  std::uint64_t Size() const {
    struct stat st {};
    return fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  bool WriteAt(std::uint64_t at, const std::uint8_t* b, std::size_t n) {
    return pwrite(fd_, b, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
  }

 private:
  int fd_;
};

}  // namespace

bool PostAsCarefulBbs(const std::string& dir, const BbsMessage& m,
                      MsgHdr* hdr) {
  File info(dir + "/msginfo.bbs");
  File idx(dir + "/msgidx.bbs");
  File hdrs(dir + "/msghdr.bbs");
  File txt(dir + "/msgtxt.bbs");
  File toidx(dir + "/msgtoidx.bbs");
  if (!info.Ok() || !idx.Ok() || !hdrs.Ok() || !txt.Ok() || !toidx.Ok()) {
    return false;
  }
  // Zero-initialising also sets l_pid to 0, which the OFD lock commands require. F_OFD_SETLK
  // answers at once when the range is taken, so the post is refused rather than delayed.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 406;
  lock.l_len = 2;
  if (fcntl(info.Fd(), F_OFD_SETLK, &lock) != 0) return false;
  const std::uint64_t count = idx.Size() / kMsgIdxSize;
  bool fit = hdrs.Size() / kMsgHdrSize == count &&
             toidx.Size() / kMsgToIdxSize == count;
  std::array<std::uint8_t, kMsgInfoSize> raw{};
  if (fit && pread(info.Fd(), raw.data(), raw.size(), 0) < 0) fit = false;
  if (fit) {
    MsgInfo counters = DecodeMsgInfo(raw);
    *hdr = MsgHdr{};
    hdr->MsgNum = static_cast<std::int16_t>(counters.HighMsg + 1);
    hdr->WhoFrom = m.from;
    hdr->WhoTo = m.to;
    hdr->Subject = m.subject;
    hdr->PostDate = "12-24-26";
    hdr->PostTime = "09:08";
    hdr->Board = m.board;
    // The division drops a partial block at the end of the file, so the new text starts on a block
    // boundary and overwrites that remainder.
    hdr->StartBlock = static_cast<std::uint16_t>(txt.Size() / kTextBlockSize);
    hdr->NumBlocks = m.text.empty() ? 0 : 1;
    const auto block = EncodeTextBlock(TextBlock(m.text));
    const auto idx_rec =
        EncodeMsgIdx({.MsgNum = hdr->MsgNum, .Board = m.board});
    const auto to_rec = EncodeMsgToIdx(MsgToIdx(m.to));
    const auto hdr_rec = EncodeMsgHdr(*hdr);
    counters.HighMsg = hdr->MsgNum;
    // LowMsg 0 is taken as no messages yet: the first one posted becomes the lowest as well as the
    // highest.
    if (counters.LowMsg == 0) counters.LowMsg = hdr->MsgNum;
    ++counters.TotalMsgs;
    if (IsBoard(m.board)) ++counters.ActiveMsgs[m.board - 1];
    const auto info_rec = EncodeMsgInfo(counters);
    // The && chain stops at the first failed write. The counters go last, so msginfo.bbs counts
    // the message only after its text and records are stored.
    fit = (m.text.empty() ||
           txt.WriteAt(std::uint64_t{hdr->StartBlock} * kTextBlockSize,
                       block.data(), block.size())) &&
          toidx.WriteAt(count * kMsgToIdxSize, to_rec.data(), to_rec.size()) &&
          idx.WriteAt(count * kMsgIdxSize, idx_rec.data(), idx_rec.size()) &&
          hdrs.WriteAt(count * kMsgHdrSize, hdr_rec.data(), hdr_rec.size()) &&
          info.WriteAt(0, info_rec.data(), info_rec.size());
  }
  lock.l_type = F_UNLCK;
  (void)fcntl(info.Fd(), F_OFD_SETLK, &lock);
  return fit;
}

}  // namespace kivran
#endif

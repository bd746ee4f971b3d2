#include "host/text_file.h"

#include <algorithm>
#include <array>

#include "host/dos_codes.h"

namespace kivran {
namespace {

constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCtrlZ = 0x1A;  // the DOS end-of-file mark
constexpr std::size_t kReadBufSize = 4096;
// A DOS editor ends a text file with a ^Z; appending first removes one that
// stands in the last 128 bytes (the last record of the file on CP/M and DOS).
constexpr std::uint64_t kEofMarkWindow = 128;
constexpr int kResolveRounds = 3;

}  // namespace

TextFile::~TextFile() { Reset(); }

void TextFile::Reset() {
  if (IsOpen()) (void)TheHost().Close(id_);
  id_ = kNoFile;
  writing_ = false;
  file_pos_ = 0;
  buf_.clear();
  buf_pos_ = 0;
  read_error_ = 0;
  tail_.clear();
  tail_known_ = false;
  refused_by_name_ = false;
  held_by_other_ = false;
}

std::int16_t TextFile::OpenLocked(bool create, bool writable, bool exclusive) {
  Reset();
  Host& host = TheHost();
  std::string path;
  FileId id = kNoFile;
  std::int16_t code = kDosFileNotFound;
  // A creation that finds the name taken meanwhile under another case (2)
  // resolves it again and opens that file instead of making a twin.
  for (int round = 0; round < kResolveRounds && code == kDosFileNotFound;
       ++round) {
    if (code = host.ResolveDosName(name_, &path); code != 0) {
      refused_by_name_ = code == kDosAccessDenied;
      return code;
    }
    code = create ? host.OpenOrCreate(path, &id)
                  : host.OpenExisting(path, writable, &id);
    if (!create) break;
  }
  if (code != 0) {
    held_by_other_ = code == kDosAccessDenied && host.OpenRefusedByHolder();
    return code;
  }
  code = host.TryFlock(id, exclusive);
  if (code != 0) {
    held_by_other_ = code == kDosAccessDenied;
    (void)host.Close(id);  // closing also drops any lock of ours
    return code;
  }
  id_ = id;
  return kDosOk;
}

std::int16_t TextFile::OpenRead() {
  return OpenLocked(/*create=*/false, /*writable=*/false, /*exclusive=*/false);
}

std::int16_t TextFile::OpenAppend() {
  if (std::int16_t code = OpenLocked(/*create=*/false, /*writable=*/true,
                                     /*exclusive=*/true);
      code != 0) {
    return code;
  }
  if (std::int16_t code = SeekAppendEnd(); code != 0) {
    Reset();
    return code;
  }
  return kDosOk;
}

std::int16_t TextFile::Unlock() {
  if (!IsOpen() || !writing_) return kDosFileNotOpen;
  return TheHost().Unflock(id_);
}

std::int16_t TextFile::Relock() {
  if (!IsOpen() || !writing_) return kDosFileNotOpen;
  if (std::int16_t code = TheHost().TryFlock(id_, /*exclusive=*/true);
      code != 0) {
    return code;
  }
  if (std::int16_t code = SeekAppendEnd(); code != 0) {
    (void)TheHost().Unflock(id_);
    return code;
  }
  return kDosOk;
}

std::int16_t TextFile::SeekAppendEnd() {
  Host& host = TheHost();
  std::uint64_t size = 0;
  std::int16_t code = host.FileSize(id_, &size);
  // Of the same size as this object left it, the file still ends with the
  // bytes it knows; another program's append changes the size.
  const bool known = code == 0 && tail_known_ && size == tail_end_;
  tail_known_ = false;
  if (code == 0 && size > 0) {
    std::uint64_t tail_start = size - std::min(size, kEofMarkWindow);
    std::array<std::uint8_t, kEofMarkWindow> tail{};
    std::size_t got = 0;
    if (known) {
      got = std::min(tail_.size(), tail.size());
      std::copy_n(tail_.end() - static_cast<std::ptrdiff_t>(got), got,
                  tail.begin());
    } else {
      code = host.ReadAt(
          id_, tail_start,
          std::span<std::uint8_t>(tail.data(), size - tail_start), &got);
    }
    if (code == 0) {
      auto end = tail.begin() + static_cast<std::ptrdiff_t>(got);
      auto mark = std::find(tail.begin(), end, kCtrlZ);
      if (mark != end) {
        size = tail_start + static_cast<std::uint64_t>(mark - tail.begin());
        code = host.Truncate(id_, size);
      } else if (tail_start + got == size) {
        tail_.assign(tail.begin(), end);
        tail_known_ = true;
      }
    }
  } else if (code == 0) {
    tail_.clear();
    tail_known_ = true;
  }
  tail_end_ = size;
  if (code != 0) return code;
  writing_ = true;
  file_pos_ = size;
  return kDosOk;
}

std::int16_t TextFile::Create() {
  if (std::int16_t code = OpenLocked(/*create=*/true, /*writable=*/true,
                                     /*exclusive=*/true);
      code != 0) {
    return code;
  }
  // Should the file have appeared since it was found missing, it is kept
  // and written after its last byte.
  std::uint64_t size = 0;
  if (std::int16_t code = TheHost().FileSize(id_, &size); code != 0) {
    Reset();
    return code;
  }
  writing_ = true;
  file_pos_ = size;
  return kDosOk;
}

bool TextFile::Fill() {
  if (buf_pos_ < buf_.size()) return true;
  if (read_error_ != 0) return false;
  buf_.resize(kReadBufSize);
  buf_pos_ = 0;
  std::size_t got = 0;
  std::int16_t code = TheHost().ReadAt(id_, file_pos_, buf_, &got);
  if (code != 0) {
    read_error_ = code;
    got = 0;
  }
  buf_.resize(got);
  file_pos_ += got;
  return got > 0;
}

bool TextFile::AtEof() {
  if (!IsOpen() || writing_) return true;
  if (!Fill()) return read_error_ == 0;
  return buf_[buf_pos_] == kCtrlZ;
}

std::int16_t TextFile::ReadLine(std::string* line, std::size_t max_chars) {
  line->clear();
  if (!IsOpen() || writing_) return kDosFileNotOpen;
  while (Fill()) {
    std::uint8_t c = buf_[buf_pos_];
    if (c == kCtrlZ) return kDosOk;  // stays: the file ends here
    ++buf_pos_;
    if (c == kLf) return kDosOk;
    if (c == kCr) {
      // One LF right after the CR belongs to the same line end. A failing
      // read here is answered by the next call.
      if (Fill() && buf_[buf_pos_] == kLf) ++buf_pos_;
      return kDosOk;
    }
    if (line->size() < max_chars) line->push_back(static_cast<char>(c));
  }
  if (read_error_ != 0) {
    std::int16_t code = read_error_;
    read_error_ = 0;  // the next read tries again
    line->clear();
    return code;
  }
  return kDosOk;
}

std::int16_t TextFile::WriteLine(std::string_view text) {
  if (!IsOpen() || !writing_) return kDosFileNotOpen;
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(kCr);
  bytes.push_back(kLf);
  std::int16_t code = TheHost().WriteAt(id_, file_pos_, bytes);
  if (code != 0) {
    tail_known_ = false;
    return code;
  }
  // The file's last bytes are now these, after those it ended with.
  const bool follows = tail_known_ && file_pos_ == tail_end_;
  if (!follows) tail_.clear();
  if (follows || bytes.size() >= kEofMarkWindow) {
    tail_.insert(tail_.end(), bytes.begin(), bytes.end());
    if (tail_.size() > kEofMarkWindow) {
      tail_.erase(tail_.begin(),
                  tail_.end() - static_cast<std::ptrdiff_t>(kEofMarkWindow));
    }
    tail_known_ = true;
  } else {
    tail_known_ = false;
  }
  file_pos_ += bytes.size();
  tail_end_ = file_pos_;
  return kDosOk;
}

std::int16_t TextFile::Close() {
  if (!IsOpen()) return kDosFileNotOpen;
  std::int16_t code = TheHost().Close(id_);
  id_ = kNoFile;  // the descriptor and its lock are gone either way
  Reset();
  return code;
}

std::size_t LengthAfterEndMarkCut(std::string_view text) {
  const std::size_t start =
      text.size() - std::min<std::size_t>(text.size(), kEofMarkWindow);
  const std::size_t mark = text.find(static_cast<char>(kCtrlZ), start);
  return mark == std::string_view::npos ? text.size() : mark;
}

}  // namespace kivran

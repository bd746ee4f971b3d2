#include "host/record_file.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "host/dos_codes.h"

namespace kivran {
namespace {

constexpr int kResolveRounds = 3;

}  // namespace

RecordFile::~RecordFile() {
  if (IsOpen()) (void)TheHost().Close(id_);
}

RecordFile::RecordFile(RecordFile&& other) noexcept
    : id_(std::exchange(other.id_, kNoFile)),
      rec_size_(other.rec_size_),
      pos_(std::exchange(other.pos_, 0)),
      name_(std::move(other.name_)) {}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
  if (this != &other) {
    if (IsOpen()) (void)TheHost().Close(id_);
    id_ = std::exchange(other.id_, kNoFile);
    rec_size_ = other.rec_size_;
    pos_ = std::exchange(other.pos_, 0);
    name_ = std::move(other.name_);
  }
  return *this;
}

std::int16_t RecordFile::OpenExisting(const std::string& name,
                                      std::uint16_t rec_size) {
  return Open(name, rec_size, /*create=*/false, /*writable=*/true);
}

std::int16_t RecordFile::OpenReadOnly(const std::string& name,
                                      std::uint16_t rec_size) {
  return Open(name, rec_size, /*create=*/false, /*writable=*/false);
}

std::int16_t RecordFile::Create(const std::string& name,
                                std::uint16_t rec_size) {
  return Open(name, rec_size, /*create=*/true, /*writable=*/true);
}

std::int16_t RecordFile::Open(const std::string& name, std::uint16_t rec_size,
                              bool create, bool writable) {
  // Opening a file variable that is still open closes it first, as DOS
  // programs reopened their typed files.
  if (IsOpen()) (void)Close();
  Host& host = TheHost();
  std::string resolved;
  FileId id = kNoFile;
  std::int16_t code = kDosFileNotFound;
  // A creation that finds the name taken meanwhile under another case (2)
  // resolves it again and opens that file instead of making a twin.
  for (int round = 0; round < kResolveRounds && code == kDosFileNotFound;
       ++round) {
    if (code = host.ResolveDosName(name, &resolved); code != 0) return code;
    code = create ? host.OpenOrCreate(resolved, &id)
                  : host.OpenExisting(resolved, writable, &id);
    if (!create) break;
  }
  if (code != 0) return code;
  id_ = id;
  // A record of no bytes would make every position the same; such a file is
  // read and written a byte at a time.
  rec_size_ = std::max<std::uint16_t>(rec_size, 1);
  pos_ = 0;
  name_ = std::move(resolved);
  return kDosOk;
}

std::int16_t RecordFile::Seek(std::uint32_t rec) {
  if (!IsOpen()) return kDosFileNotOpen;
  pos_ = rec;
  return kDosOk;
}

std::int16_t RecordFile::Read(std::span<std::uint8_t> buf) {
  if (!IsOpen()) return kDosFileNotOpen;
  std::size_t want = buf.size() / rec_size_ * rec_size_;
  std::size_t got = 0;
  std::int16_t code =
      TheHost().ReadAt(id_, ByteOffset(), buf.first(want), &got);
  if (code != 0) return code;
  pos_ += static_cast<std::uint32_t>(got / rec_size_);
  return got < want ? kDosReadShort : kDosOk;
}

std::int16_t RecordFile::Write(std::span<const std::uint8_t> buf) {
  if (!IsOpen()) return kDosFileNotOpen;
  std::size_t records = buf.size() / rec_size_;
  std::int16_t code =
      TheHost().WriteAt(id_, ByteOffset(), buf.first(records * rec_size_));
  if (code != 0) return code;
  pos_ += static_cast<std::uint32_t>(records);
  return kDosOk;
}

std::int16_t RecordFile::SizeInRecords(std::uint32_t* records) {
  *records = 0;
  std::uint64_t bytes = 0;
  if (std::int16_t code = SizeInBytes(&bytes); code != 0) return code;
  *records = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      bytes / rec_size_, std::numeric_limits<std::uint32_t>::max()));
  return kDosOk;
}

std::int16_t RecordFile::SizeInBytes(std::uint64_t* bytes) {
  *bytes = 0;
  if (!IsOpen()) return kDosFileNotOpen;
  return TheHost().FileSize(id_, bytes);
}

std::int16_t RecordFile::TruncateHere() {
  if (!IsOpen()) return kDosFileNotOpen;
  return TheHost().Truncate(id_, ByteOffset());
}

std::int16_t RecordFile::Close() {
  if (!IsOpen()) return kDosFileNotOpen;
  // The descriptor is gone even when close(2) reports a failure.
  std::int16_t code = TheHost().Close(std::exchange(id_, kNoFile));
  pos_ = 0;
  return code;
}

std::uint64_t RecordFile::ByteOffset() const {
  return static_cast<std::uint64_t>(pos_) * rec_size_;
}

}  // namespace kivran

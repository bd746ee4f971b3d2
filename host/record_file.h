// A typed file of fixed-size records, as DOS typed files were: opened on a
// name resolved without regard to case, with a current position counted in
// records. Every operation answers a DOS code.
#ifndef KIVRAN_HOST_RECORD_FILE_H_
#define KIVRAN_HOST_RECORD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "host/host.h"

namespace kivran {

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();  // closes a file still open, ignoring the result
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  RecordFile(RecordFile&& other) noexcept;
  RecordFile& operator=(RecordFile&& other) noexcept;

  // Opens the existing file `name` (a host path; its last component is
  // resolved as DOS would) read and write, at record 0. 2 when it exists in
  // no case, 3 when its directory is missing, 5 for twins.
  [[nodiscard]] std::int16_t OpenExisting(const std::string& name,
                                          std::uint16_t rec_size);
  // The same, read only: for files that are only read, so that a copy
  // without write rights serves as well. A write answers 103.
  [[nodiscard]] std::int16_t OpenReadOnly(const std::string& name,
                                          std::uint16_t rec_size);
  // Creates the file empty under the name as spelled when it exists in no
  // case; a file found under the name in another case (or one that appeared
  // meanwhile) is opened instead, never cut. Read and write, at record 0; 3
  // when the directory is missing, 5 for twins. Opening a RecordFile that is
  // still open closes it first.
  [[nodiscard]] std::int16_t Create(const std::string& name,
                                    std::uint16_t rec_size);

  // Moves to record `rec`. 103 when not open.
  [[nodiscard]] std::int16_t Seek(std::uint32_t rec);
  // Reads buf.size() / RecSize() records at the current position into buf
  // (bytes past the last whole record of buf are left alone).
  // The bytes that came are in buf even when they are fewer (the rest of buf
  // is left as it was); then the answer is 100. The position moves past the
  // whole records read.
  [[nodiscard]] std::int16_t Read(std::span<std::uint8_t> buf);
  // Writes the buf.size() / RecSize() whole records of buf at the current
  // position and moves past them; fewer bytes stored is 101 and the position
  // stays.
  [[nodiscard]] std::int16_t Write(std::span<const std::uint8_t> buf);
  // Size of the file in whole records.
  [[nodiscard]] std::int16_t SizeInRecords(std::uint32_t* records);
  // Size of the file in bytes.
  [[nodiscard]] std::int16_t SizeInBytes(std::uint64_t* bytes);
  // Cuts the file at the current position.
  [[nodiscard]] std::int16_t TruncateHere();
  // Closes the file; 103 when it was not open.
  [[nodiscard]] std::int16_t Close();

  bool IsOpen() const { return id_ != kNoFile; }
  FileId Id() const { return id_; }
  std::uint16_t RecSize() const { return rec_size_; }
  std::uint32_t Position() const { return pos_; }
  // The resolved host name of the open file.
  const std::string& Name() const { return name_; }

 private:
  std::int16_t Open(const std::string& name, std::uint16_t rec_size,
                    bool create, bool writable);
  std::uint64_t ByteOffset() const;

  FileId id_ = kNoFile;
  std::uint16_t rec_size_ = 1;
  std::uint32_t pos_ = 0;
  std::string name_;
};

}  // namespace kivran

#endif  // KIVRAN_HOST_RECORD_FILE_H_

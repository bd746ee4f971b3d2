/*
 * Makes a uniquely named directory under the system's temporary one, reads and writes whole files
 * in it, and removes it on destruction.
 */
#include "testing/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace kivran {

ScratchDir::ScratchDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kivran-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable copy ending in a null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("cannot make a scratch directory");
  }
  path_ = buf.data();
}

ScratchDir::~ScratchDir() {
  // With an error code, remove_all reports a failure instead of throwing from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::File(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void ScratchDir::Put(std::string_view name, std::string_view bytes) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ScratchDir::Get(std::string_view name) const {
  // A missing file reads as an empty string; Exists tells the two apart.
  std::ifstream in(File(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

bool ScratchDir::Exists(std::string_view name) const {
  return std::filesystem::exists(File(name));
}

}  // namespace kivran

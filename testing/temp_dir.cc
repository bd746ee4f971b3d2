/*
 * Makes a directory with a unique name for a test, turns names into paths inside it for writing,
 * reading and existence checks, and deletes the whole tree at the end unless the environment says
 * to keep it.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kivran {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/kivran-XXXXXX";
  // mkdtemp writes the chosen letters over the X's, so it needs a writable, NUL-terminated copy of
  // the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = std::filesystem::canonical(buf.data()).string();
}

TempDir::~TempDir() {
  if (std::getenv("KIVRAN_KEEP_TMP") != nullptr) {
    std::cerr << "KIVRAN_KEEP_TMP: kept " << path_ << "\n";
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

void TempDir::Put(std::string_view name, std::string_view bytes) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too: the stream stays in its failed state through the write.
  if (!out) throw std::runtime_error("cannot write " + Path(name));
}

std::string TempDir::Get(std::string_view name) const {
  std::ifstream in(Path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

bool TempDir::Exists(std::string_view name) const {
  return std::filesystem::exists(Path(name));
}

}  // namespace kivran

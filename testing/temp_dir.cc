/*
 * Makes a directory under the system's temporary one, hands out paths inside it and deletes the
 * whole tree at the end. Either constructor finishes by storing the canonical path in path_, and
 * the other methods only read it, so they can be const although Put changes the disk.
 */
#include "testing/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "host/path.h"

namespace kivran {

#ifdef _WIN32
TempDir::TempDir() {
  // No mkdtemp on Windows: a random name, made with create_directory, which
  // fails on a name that is taken.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 pick(seed());
  // create_directory answers false both for a taken name and for an error such as a missing base.
  // ec is not looked at, so either case costs one attempt, and the throw comes after 100.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        base / ("kivran-" + std::to_string(pick() % 1'000'000'000));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      path_ = std::filesystem::canonical(dir).string();
      return;
    }
  }
  throw std::runtime_error("cannot make a directory in " + base.string());
}
#else
TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string pattern = base + "/kivran-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy; pattern stays
  // whole for the error text.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " +
                             std::strerror(errno));
  }
  path_ = std::filesystem::canonical(buf.data()).string();
}
#endif

TempDir::~TempDir() {
  if (std::getenv("KIVRAN_KEEP_TMP") != nullptr) {
    std::cerr << "KIVRAN_KEEP_TMP: kept " << path_ << "\n";
    return;
  }
  // The overload with an error_code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const {
  return JoinPath(path_, name);
}

void TempDir::Put(std::string_view name, std::string_view bytes) const {
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + Path(name));
}

std::string TempDir::Get(std::string_view name) const {
  std::ifstream in(Path(name), std::ios::binary);
  // On a file that did not open, the first iterator equals the end at once, so a missing file and
  // an empty one give the same answer; Exists tells them apart.
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

bool TempDir::Exists(std::string_view name) const {
  return std::filesystem::exists(Path(name));
}

}  // namespace kivran

/*
 * Gives the fuzz targets their scratch files, their cut of the input and their failure report. A
 * Parts hands out the input from front to back, so the order of the calls decides which bytes each
 * caller gets; LayOutBbs draws its files that way into an emptied directory. DirFiles takes
 * snapshots that a target compares before and after the code under test. A scratch directory or
 * file that cannot be made ends the process just as a broken property does.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include "testing/temp_dir.h"

namespace kivran {
namespace {

namespace fs = std::filesystem;

}  // namespace

const std::string& ScratchDir() {
  // Kept for the whole process: a directory made per input would cost more
  // than most inputs take to run. Never destroyed, so that it outlives any
  // exit handler; std::atexit removes it.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    // The handler runs at exit, when the static is already set, so its call to ScratchDir only
    // reads the path.
    std::atexit([] { fs::remove_all(ScratchDir()); });
    return d;
  }();
  return dir->Path();
}

std::string ScratchSubdir(std::string_view name) {
  std::string path = ScratchDir() + "/" + std::string(name);
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) PropertyFailed("the scratch directory can be made", path);
  return path;
}

void EmptyDir(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    fs::remove_all(e.path(), ec);
  }
}

void PutFile(const std::string& dir, std::string_view name,
             std::span<const std::uint8_t> bytes) {
  const std::string path = dir + "/" + std::string(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) PropertyFailed("a scratch file can be written", path);
}

Bytes GetFile(const std::string& dir, std::string_view name, bool* exists) {
  std::ifstream in(dir + "/" + std::string(name), std::ios::binary);
  // Asked before the read: a file that does not open gives the same empty bytes as an empty one.
  if (exists != nullptr) *exists = static_cast<bool>(in);
  return Bytes((std::istreambuf_iterator<char>(in)),
               std::istreambuf_iterator<char>());
}

std::vector<std::pair<std::string, Bytes>> DirFiles(const std::string& dir) {
  std::vector<std::pair<std::string, Bytes>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    out.emplace_back(name, GetFile(dir, name));
  }
  // A directory is listed in no fixed order; sorted, two snapshots can be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

std::span<const std::uint8_t> Parts::Next() {
  // A single byte left over cannot hold a length and is dropped, so Empty() turns true.
  if (rest_.size() < 2) {
    rest_ = {};
    return {};
  }
  // Bytes 05 01 give 5 + 256 = 261; with 10 bytes left the part is those 10.
  std::size_t len = rest_[0] | static_cast<std::size_t>(rest_[1]) << 8;
  rest_ = rest_.subspan(2);
  len = std::min(len, rest_.size());
  std::span<const std::uint8_t> part = rest_.first(len);
  rest_ = rest_.subspan(len);
  return part;
}

std::string Parts::NextText() {
  std::span<const std::uint8_t> p = Next();
  return std::string(p.begin(), p.end());
}

std::uint8_t Parts::Byte() {
  if (rest_.empty()) return 0;
  std::uint8_t b = rest_[0];
  rest_ = rest_.subspan(1);
  return b;
}

void LayOutBbs(Parts& parts, const std::string& dir) {
  EmptyDir(dir);
  for (std::string_view name : kBbsFiles) {
    // Drawn even when empty, so that later names keep their own parts.
    const std::span<const std::uint8_t> bytes = parts.Next();
    if (!bytes.empty()) PutFile(dir, name, bytes);
  }
}

void PropertyFailed(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz: property broken: %.*s\n%.*s\n",
               static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  // abort skips the exit handlers, so the scratch directory stays.
  std::abort();
}

std::string Shown(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : bytes) {
    // Where char is signed, a byte above 127 would otherwise be a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(ch);
    } else {
      // A CR (13) becomes \x0d: 13 >> 4 is 0, 13 & 15 is d.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kivran

// The list of watched names KIVRAN.NAM over arbitrary bytes: the watched
// name comes first; then each line of the file (up to its ^Z) trimmed of
// blanks at both ends, empty lines and lines that begin with ";" skipped,
// cut to 35 characters and trimmed again, a name already there left out,
// at most 20 names in all. No name holds a line end, none is empty, and
// none is longer than 35 characters.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "responder/run_start.h"
#include "testing/fake_host.h"

namespace kivran {
namespace {

std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> Expected(std::string_view bytes,
                                  const std::string& first) {
  bytes = bytes.substr(0, bytes.find('\x1a'));
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
        ++i;
      }
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(bytes[i]);
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::vector<std::string> names = {first};
  for (const std::string& l : lines) {
    const std::string_view v = Trim(std::string_view(l).substr(0, 255));
    if (v.empty() || v.front() == ';') continue;
    const std::string name(Trim(v.substr(0, 35)));
    if (names.size() < kMaxWatchedNames &&
        std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kivran;  // NOLINT(google-build-using-namespace)
  static const std::string dir = ScratchSubdir("names");
  Parts parts(data, size);
  const std::string first(Trim(parts.NextText().substr(0, 35)));
  const std::span<const std::uint8_t> file = parts.Next();
  EmptyDir(dir);
  PutFile(dir, "kivran.nam", file);
  ScopedFakeHost host;
  std::vector<Str255> names;
  Require(ReadNameList(dir + "/KIVRAN.NAM", Str255(first), &names) == 0,
          "the name list reads");
  std::vector<std::string> got;
  got.reserve(names.size());
  for (const Str255& n : names) got.push_back(n.str());
  const std::string bytes(file.begin(), file.end());
  Require(got == Expected(bytes, first),
          "the names are the list's lines, trimmed, cut, each once, 20 at most",
          Shown(bytes));
  for (std::size_t i = 1; i < got.size(); ++i) {
    Require(!got[i].empty() && got[i].size() <= 35 &&
                got[i].find_first_of("\r\n\x1a") == std::string::npos,
            "a watched name is one line of at most 35 characters");
  }
  return 0;
}

// The DOS text file over arbitrary bytes. Read: the lines are the file's
// bytes up to its first ^Z, split at CR LF, CR or LF, none of them holding
// a line end or a ^Z. Appended to, as the run log is: each open or relock
// cuts the file at the first ^Z among its last 128 bytes, and lines land
// with CR LF after what the file then holds, also when another program
// appended between two groups of lines, and whether the tail was read again
// or known from the last write.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/text_file.h"

namespace kivran {
namespace {

constexpr char kCtrlZ = '\x1a';

std::vector<std::string> ExpectedLines(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find(kCtrlZ));
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The file as an append finds it: cut at the first ^Z of its last 128
// bytes.
void CutAtEofMark(std::string* file) {
  const std::size_t tail =
      file->size() - std::min<std::size_t>(file->size(), 128);
  const std::size_t mark = file->find(kCtrlZ, tail);
  if (mark != std::string::npos) file->resize(mark);
}

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

void CheckRead(const std::string& dir, const std::string& content) {
  PutFile(dir, "t.txt",
          std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                    content.size()));
  TextFile f;
  f.Assign(dir + "/T.TXT");  // found as DOS finds it, in any case
  Require(f.OpenRead() == 0, "a text file opens for reading");
  std::vector<std::string> lines;
  while (!f.AtEof()) {
    std::string line;
    Require(f.ReadLine(&line) == 0, "every line of a text file reads");
    Require(line.find_first_of("\r\n\x1a") == std::string::npos,
            "a line holds no line end and no ^Z", Shown(line));
    lines.push_back(line);
    Require(lines.size() <= content.size() + 1, "reading a text file ends");
  }
  Require(lines == ExpectedLines(content),
          "the lines are the bytes up to the first ^Z, split at CR LF, CR, LF",
          Shown(content));
  Require(f.Close() == 0, "a text file read closes");
}

void CheckAppend(const std::string& dir, const std::string& content,
                 const std::string& first, const std::string& other,
                 const std::string& second) {
  PutFile(dir, "LOG.TXT",
          std::span(reinterpret_cast<const std::uint8_t*>(content.data()),
                    content.size()));
  std::string want = content;
  TextFile f;
  f.Assign(dir + "/log.txt");
  Require(f.OpenAppend() == 0, "a text file opens for appending");
  CutAtEofMark(&want);
  Require(f.WriteLine(first) == 0, "a line is appended");
  want += first + "\r\n";
  Require(f.Unlock() == 0, "the file lets go of its lock");
  if (!other.empty()) {
    std::ofstream out(dir + "/LOG.TXT", std::ios::binary | std::ios::app);
    out << other;
    want += other;
  }
  Require(f.Relock() == 0, "the file takes its lock again");
  CutAtEofMark(&want);
  Require(f.WriteLine(second) == 0, "a line is appended after the relock");
  want += second + "\r\n";
  Require(f.Close() == 0, "the appended file closes");
  const std::string got = AsText(GetFile(dir, "LOG.TXT"));
  Require(got == want,
          "appending cuts at the ^Z of the last 128 bytes and adds CR LF lines",
          "want " + Shown(want) + "\ngot  " + Shown(got));
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const std::string dir = kivran::ScratchSubdir("text");
  kivran::Parts parts(data, size);
  const std::string content = parts.NextText();
  const std::string first = parts.NextText();
  const std::string other = parts.NextText();
  const std::string second = parts.NextText();
  kivran::EmptyDir(dir);
  kivran::CheckRead(dir, content);
  kivran::CheckAppend(dir, content, first, other, second);
  return 0;
}

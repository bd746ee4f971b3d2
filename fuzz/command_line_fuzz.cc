// kivran's command line over arbitrary bytes. The words are the command
// tail split at every run of characters of code 32 or less: nothing else is
// lost, and joining them again with blanks gives the same words, also when
// they come as separate arguments. The options take their values as the
// words after them say. A help word (--help, -h, /?) or --version, the
// first of them deciding, prints the usage or the version, exits 0 and
// opens no file.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "responder/run.h"
#include "strutil/strutil.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

bool IsBlankCode(char c) { return static_cast<unsigned char>(c) <= 32; }

void CheckWords(const std::string& tail,
                const std::vector<std::string>& words) {
  std::string kept;
  for (char c : tail) {
    if (!IsBlankCode(c)) kept.push_back(c);
  }
  std::string joined, spaced;
  for (const std::string& w : words) {
    Require(!w.empty(), "no word is empty");
    for (char c : w) Require(!IsBlankCode(c), "no word holds a separator");
    joined += w;
    if (!spaced.empty()) spaced += ' ';
    spaced += w;
  }
  Require(joined == kept, "the words are the tail without its separators",
          Shown(tail));
  Require(SplitCommandTail(spaced) == words,
          "the words joined by blanks split into the same words");
  // As separate arguments, split at each separator of the tail (a NUL ends
  // an argument, as it would in argv).
  std::vector<std::string> args = {"kivran"};
  for (const std::string& w : SplitCommandTail(tail)) args.push_back(w);
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a.c_str());
  Require(CommandWords(static_cast<int>(argv.size()), argv.data()) == words,
          "the words of separate arguments are the words of the tail");
}

std::string_view ValueAfter(const std::vector<std::string>& words,
                            std::size_t i) {
  return i + 1 < words.size() ? std::string_view(words[i + 1]) : "";
}

void CheckOptions(const std::vector<std::string>& words) {
  const CommandLine cl = ParseCommandLine(words);
  std::int32_t board = 1;
  std::optional<std::int32_t> days;
  bool linked = false, personal = false;
  std::optional<std::string> data_path;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = std::string_view(words[i]).substr(0, 2);
    if (w == "/B") board = StrToInt(ValueAfter(words, i));
    if (w == "/R") days = std::max(0, StrToInt(ValueAfter(words, i)));
    if (w == "/D") data_path = std::string(ValueAfter(words, i));
    linked = linked || w == "/L";
    personal = personal || w == "/M";
  }
  Require(cl.Board == board, "/B takes the number of its last value");
  Require(cl.OnceDays == days, "/R takes its last value, at least 0");
  Require(cl.DataPath == data_path, "/D takes its last value");
  Require(cl.Linked == linked && cl.Personal == personal,
          "/L and /M are on when given");
}

// A number written reads back, but for -2147483648: its magnitude is above
// the largest int32, which makes the text no number.
void CheckNumbers(std::int32_t n) {
  const std::int32_t want =
      n == std::numeric_limits<std::int32_t>::min() ? 0 : n;
  Require(StrToInt(IntToStr(n)) == want, "a number written reads back",
          std::to_string(n));
}

void CheckInfoRequest(const std::vector<std::string>& words) {
  InfoRequest want = InfoRequest::kNone;
  for (const std::string& w : words) {
    if (w == "--help" || w == "-h" || w == "/?") {
      want = InfoRequest::kUsage;
      break;
    }
    if (w == "--version") {
      want = InfoRequest::kVersion;
      break;
    }
  }
  Require(FindInfoRequest(words) == want, "the first help word decides");
  if (want == InfoRequest::kNone) return;
  // Only a request for help is run: any other run would read the files its
  // /D names.
  ResetProgramState();
  ScopedFakeHost host;
  const std::optional<int> code = StopCode([&] { RunKivran(words); });
  std::string expected;
  if (want == InfoRequest::kUsage) {
    for (const std::string& line : UsageLines()) expected += line + "\r\n";
  } else {
    expected = "kivran " + std::string(KivranVersion()) + "\r\n";
  }
  Require(code == 0, "a help request exits 0");
  Require(host->Console() == expected, "a help request prints its text only",
          Shown(host->Console()));
  Require(host->OpenCalls().empty() && host->Count(FileOp::kResolve) == 0,
          "a help request opens no file");
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string tail(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = kivran::SplitCommandTail(tail);
  kivran::CheckWords(tail, words);
  kivran::CheckOptions(words);
  std::int32_t n = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i) {
    n = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) << 8 | data[i]);
  }
  kivran::CheckNumbers(n);
  kivran::CheckInfoRequest(words);
  return 0;
}

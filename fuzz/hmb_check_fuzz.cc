// hmb's check, repair and preview over an arbitrary BBS (with /L, /M, /R
// and /W, its reply memory and name list), and the run that the preview
// foretells. The check reads only; a base it calls clean opens
// for kivran, and no board of it is counted empty while the index lists its
// messages. Repair without a journal changes nothing. The preview writes
// nothing; where it foresees a run that ends well and the run does end
// well, the run posts exactly the replies it showed, header and text, and
// no others.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/records.h"
#include "responder/reply.h"
#include "responder/run.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

// What the index and the headers hold at position `pos`, and its text.
struct Posted {
  MsgHdr hdr;
  std::string text;
};

std::optional<Posted> PostedAt(const std::string& dir, std::size_t pos) {
  const Bytes hdrs = GetFile(dir, "msghdr.bbs");
  const Bytes txt = GetFile(dir, "msgtxt.bbs");
  if ((pos + 1) * kMsgHdrSize > hdrs.size()) return std::nullopt;
  std::array<std::uint8_t, kMsgHdrSize> raw{};
  std::copy_n(hdrs.begin() + static_cast<std::ptrdiff_t>(pos * kMsgHdrSize),
              kMsgHdrSize, raw.begin());
  Posted p{.hdr = DecodeMsgHdr(raw), .text = ""};
  for (std::size_t b = p.hdr.StartBlock;
       b < std::size_t{p.hdr.StartBlock} + std::max<int>(p.hdr.NumBlocks, 0);
       ++b) {
    if ((b + 1) * kTextBlockSize > txt.size()) return std::nullopt;
    const std::uint8_t len = txt[b * kTextBlockSize];
    p.text.append(
        txt.begin() + static_cast<std::ptrdiff_t>(b * kTextBlockSize + 1),
        txt.begin() +
            static_cast<std::ptrdiff_t>(b * kTextBlockSize + 1 + len));
  }
  return p;
}

// Checks the base; answers whether its index is sound (hmb check finds its
// files of one length, its numbers ascending and in range, its counters
// right), as the searches of the scan need it.
bool CheckClean(const std::string& bbs) {
  const auto before = DirFiles(bbs);
  ResetProgramState();
  SetDataPath(bbs);
  const std::vector<Problem> problems = CheckBase();
  Require(DirFiles(bbs) == before, "hmb check changes no file");
  bool index_sound = true;
  for (const Problem& p : problems) {
    if (p.kind == CheckKind::kFile || p.kind == CheckKind::kRecordCount ||
        p.kind == CheckKind::kOrder || p.kind == CheckKind::kRange ||
        p.kind == CheckKind::kCounter || p.kind == CheckKind::kTwin) {
      index_sound = false;
    }
  }
  if (!problems.empty()) return index_sound;
  ResetProgramState();
  SetDataPath(bbs);
  SetUser("", false, false);
  const std::int16_t opened = OpenMsgBase();
  Require(opened == 0, "a base that hmb check calls clean opens",
          std::string(LastBaseFailure()));
  for (int b = 1; b <= kBoardCount; ++b) {
    const std::optional<Str255> cause =
        DamagedBoardCause(static_cast<std::uint8_t>(b), std::to_string(b));
    Require(!cause, "a base that hmb check calls clean has sound counters",
            cause ? cause->str() : "");
  }
  (void)CloseMsgBase();
  return true;
}

void CheckRepair(const std::string& bbs) {
  const auto before = DirFiles(bbs);
  ResetProgramState();
  std::ostringstream out, err;
  const int code = RunRepair(bbs, false, out, err);
  Require(DirFiles(bbs) == before,
          "hmb repair without a journal changes nothing");
  Require(code == kHmbOk || !err.str().empty(), "a failing repair says why");
}

void CheckPreviewAndRun(const std::string& bbs, const std::string& rundir,
                        const std::vector<std::string>& words,
                        bool index_sound) {
  ResetProgramState();
  ScopedFakeHost host;
  host->SetNow({.year = 1994,
                .month = 12,
                .day = 24,
                .hour = 9,
                .minute = 7,
                .unix_time = 788000000});
  const auto bbs_before = DirFiles(bbs);
  const auto run_before = DirFiles(rundir);
  std::ostringstream out, err;
  std::vector<ComposedReply> replies;
  int previewed = kHmbFailed;
  const std::optional<int> stop =
      StopCode([&] { previewed = RunPreview(words, out, err, &replies); });
  Require(DirFiles(bbs) == bbs_before && DirFiles(rundir) == run_before,
          "hmb preview writes nothing");
  if (stop || previewed != kHmbOk) return;

  ResetProgramState();
  std::vector<std::string> args = {"kivran"};
  args.insert(args.end(), words.begin(), words.end());
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(a.c_str());
  const std::size_t idx_before =
      GetFile(bbs, "msgidx.bbs").size() / kMsgIdxSize;
  const std::optional<int> code =
      StopCode([&] { KivranMain(static_cast<int>(argv.size()), argv.data()); });
  ResetProgramState();
  // On an index out of order the searches find what the entries' places
  // make them find, and the run's own replies move those places: the two
  // can differ there, and hmb check names the damage.
  if (code != 0 || !index_sound) return;
  const std::size_t idx_after = GetFile(bbs, "msgidx.bbs").size() / kMsgIdxSize;
  Require(idx_after == idx_before + replies.size(),
          "the run posts as many replies as the preview showed",
          out.str() + host->Console());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::optional<Posted> posted = PostedAt(bbs, idx_before + i);
    Require(posted.has_value(), "a posted reply can be read back");
    MsgHdr composed = replies[i].Header;
    composed.StartBlock = posted->hdr.StartBlock;
    composed.NumBlocks = posted->hdr.NumBlocks;
    // The links and the serial are the post's, decided under the base lock.
    composed.Reserved1 = posted->hdr.Reserved1;
    Require(EncodeMsgHdr(composed) == EncodeMsgHdr(posted->hdr),
            "the run posts the header the preview showed");
    std::string text;
    for (const std::string& line : replies[i].Lines) {
      text += line.substr(0, Str255::kMax);
    }
    if (replies[i].SerialAt && *replies[i].SerialAt + 8 <= text.size() &&
        *replies[i].SerialAt + 8 <= posted->text.size()) {
      text.replace(*replies[i].SerialAt, 8,
                   posted->text.substr(*replies[i].SerialAt, 8));
    }
    Require(text == posted->text, "the run posts the text the preview showed",
            Shown(text) + "\n" + Shown(posted->text));
  }
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kivran;  // NOLINT(google-build-using-namespace)
  static const std::string bbs = ScratchSubdir("bbs");
  static const std::string rundir = ScratchSubdir("run");
  // kivran and the preview find the template, the run log and the reply
  // memory in the current directory; libFuzzer's own files stay where it
  // was started.
  static const std::string home = std::filesystem::current_path().string();
  Require(chdir(rundir.c_str()) == 0, "the run directory can be entered");
  struct Back {
    ~Back() { (void)chdir(home.c_str()); }
  } back;
  Parts parts(data, size);
  const int board = parts.Byte() % 200 + 1;
  const std::uint8_t flags = parts.Byte();
  LayOutBbs(parts, bbs);
  const std::span<const std::uint8_t> tpl = parts.Next();
  const std::span<const std::uint8_t> memory = parts.Next();
  const std::span<const std::uint8_t> serial = parts.Next();
  const std::span<const std::uint8_t> names = parts.Next();
  EmptyDir(rundir);
  if (!tpl.empty())
    PutFile(rundir, "KIVRAN" + std::to_string(board) + ".Txt", tpl);
  if (!memory.empty()) PutFile(rundir, "KIVRAN.RPL", memory);
  if (!serial.empty()) PutFile(bbs, "KIVRAN.SEQ", serial);
  if (!names.empty()) PutFile(rundir, "KIVRAN.NAM", names);

  const bool index_sound = CheckClean(bbs);
  CheckRepair(bbs);
  std::vector<std::string> words = {"/D", bbs, "/B", std::to_string(board)};
  if ((flags & 1) != 0) words.emplace_back("/L");
  if ((flags & 2) != 0) words.emplace_back("/M");
  if ((flags & 4) != 0) words.insert(words.end(), {"/R", "7"});
  if ((flags & 8) != 0) words.emplace_back("/W");
  CheckPreviewAndRun(bbs, rundir, words, index_sound);
  return 0;
}

// The journal KIVRAN.JNL and its recovery, over a small real base from the
// input. A post dies before one of its writes (the files left as that
// moment left them, its journal among them); the next open takes the post
// back and every file holds exactly its old bytes and length again. A
// journal of arbitrary bytes (or a real one with bytes changed) is decoded
// within its bytes; a whole one of version 2 encodes back to the same
// bytes; and recovery never writes a file that a post may not name, nor
// anything outside the data path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/journal.h"
#include "msgbase/open_base.h"
#include "msgbase/records.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

using Files = std::vector<std::pair<std::string, Bytes>>;

// The files a post writes, as kivran spells them.
const std::set<std::string, std::less<>> kPostFiles = {
    "msgidx.bbs",  "msginfo.bbs",  "msghdr.bbs",   "msgtxt.bbs", "msgtoidx.bbs",
    "netmail.bbs", "echomail.bbs", "lastread.bbs", "KIVRAN.SEQ", "KIVRAN.JNL"};

void PutBack(const std::string& dir, const Files& files) {
  EmptyDir(dir);
  for (const auto& [name, bytes] : files) PutFile(dir, name, bytes);
}

Files WithoutJournal(Files files) {
  std::erase_if(files, [](const auto& f) {
    return f.first == "KIVRAN.JNL" && f.second.empty();
  });
  return files;
}

bool OpenBase(const std::string& dir, std::string_view user) {
  ResetProgramState();
  SetDataPath(dir);
  SetUser(user, !user.empty(), false);
  return OpenMsgBase() == 0;
}

void CheckDecode(const Bytes& bytes) {
  Journal j;
  const JournalRead read = DecodeJournal(bytes, &j);
  if (read != JournalRead::kWhole || j.Version != kJournalVersion) return;
  const Bytes encoded = EncodeJournal(j);
  Require(encoded.size() <= bytes.size() &&
              std::equal(encoded.begin(), encoded.end(), bytes.begin()),
          "a whole journal encodes back to its bytes");
}

// A post on `board` from the input's text, dying before its write `nth`
// (counted from the post's first): answers the files as that moment left
// them, or nothing when the post made fewer writes.
std::optional<Files> DieInPost(FakeHost& host, const std::string& dir,
                               std::uint8_t board, int nth,
                               const std::string& text) {
  QuickCfg cfg;
  if (ReadConfig(cfg) != 0) return std::nullopt;
  std::optional<Files> left;
  const int first = host.Count(FileOp::kWrite);
  host.OnFileOp([&](FileOp op, int n) {
    if (op == FileOp::kWrite && n == first + nth && !left) left = DirFiles(dir);
  });
  NewMessage m{
      .board = board, .from = "CoSysop", .to = "Sam Sysop", .subject = "Fuzz"};
  std::string_view rest = text;
  while (!rest.empty() && m.lines.size() < 200) {
    const std::size_t end = rest.find('\n');
    m.lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  MsgHdr hdr;
  (void)StopCode([&] { (void)PostNewMessage(cfg, m, &hdr); });
  host.OnFileOp(nullptr);
  ResetProgramState();
  return left;
}

// Names a journal may not name (files of the BBS a post never writes, a
// path out of the data path), and the names a post does write.
constexpr std::string_view kNames[] = {
    "users.bbs",  "Quickcfg.Dat", "MSGCFG.DAT",    "../outside.txt",
    "KIVRAN.JNL", "msgidx.bbs",   "lastread.bbs",  "KIVRAN.SEQ",
    "msgtxt.bbs", "USERS.BBS",    "/tmp/kivran-x", "msgidx.bbs/.."};

// Changes the fields of `j` as pairs of bytes of `how` say: a file's name,
// its lengths, a region's file, offset or lengths, a byte of the regions.
void Mutate(const std::string& dir, std::span<const std::uint8_t> how,
            Journal* j) {
  for (std::size_t i = 0; i + 1 < how.size(); i += 2) {
    const std::uint8_t b = how[i + 1];
    JournalFile& f = j->Files[b % j->Files.size()];
    JournalRegion& g = j->Regions[b % j->Regions.size()];
    switch (how[i] % 8) {
      case 0: {
        // Renamed, with its regions' new bytes made what the file named now
        // holds there, as if the post had written it: only the name tells
        // such a journal from a post's.
        f.Name = kNames[(how[i] / 8) % std::size(kNames)];
        const std::size_t k = static_cast<std::size_t>(&f - j->Files.data());
        const Bytes now = GetFile(dir, f.Name);
        f.LengthAfter = static_cast<std::uint32_t>(now.size());
        for (const JournalRegion& r : j->Regions) {
          if (r.File != k) continue;
          for (std::uint32_t n = 0; n < r.NewLength; ++n) {
            if (r.Offset + n < now.size()) {
              j->Bytes[r.At + r.OldLength + n] = now[r.Offset + n];
            }
          }
        }
        break;
      }
      case 1:
        f.LengthBefore ^= static_cast<std::uint32_t>(how[i] / 8) << (b % 24);
        break;
      case 2:
        f.LengthAfter ^= static_cast<std::uint32_t>(how[i] / 8) << (b % 24);
        break;
      case 3:
        g.File = static_cast<std::uint8_t>(how[i] / 8);
        break;
      case 4:
        g.Offset ^= static_cast<std::uint32_t>(how[i] / 8) << (b % 24);
        break;
      case 5:
        f.Created = !f.Created;
        break;
      case 6:
        g.Kind = static_cast<RegionKind>(how[i] / 8 % 11);
        break;
      default:
        if (!j->Bytes.empty()) j->Bytes[b * 97u % j->Bytes.size()] ^= how[i];
        break;
    }
  }
}

void CheckRecovery(const std::string& dir, const std::string& outside,
                   const Files& before, const Bytes& outside_before,
                   bool must_restore) {
  ScopedFakeHost host;
  const Files left = DirFiles(dir);
  const std::optional<int> stop = StopCode([&] { (void)OpenBase(dir, ""); });
  (void)stop;
  ResetProgramState();
  const Files after = DirFiles(dir);
  for (const auto& file : after) {
    const std::string& name = file.first;
    if (kPostFiles.contains(name)) continue;
    const auto was = std::find_if(left.begin(), left.end(), [&](const auto& f) {
      return f.first == name;
    });
    Require(was != left.end() && was->second == file.second,
            "recovery writes no file that a post may not name", name);
  }
  Require(GetFile(outside, "outside.txt") == outside_before,
          "recovery writes nothing outside the data path");
  if (must_restore) {
    Require(WithoutJournal(after) == WithoutJournal(before),
            "a post taken back leaves every file as it was, bytes and length");
  }
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kivran;  // NOLINT(google-build-using-namespace)
  static const std::string dir = ScratchSubdir("jnl/bbs");
  static const std::string outside = ScratchSubdir("jnl");
  static const Bytes sentinel = {'k', 'e', 'e', 'p', '\r', '\n'};
  Parts parts(data, size);
  const std::uint8_t mode = parts.Byte();
  const auto board = static_cast<std::uint8_t>(parts.Byte() % 200 + 1);
  const int nth = parts.Byte() % 12 + 1;
  LayOutBbs(parts, dir);
  const std::string text = parts.NextText();
  const std::span<const std::uint8_t> jnl = parts.Next();
  PutFile(outside, "outside.txt", sentinel);

  Bytes journal_bytes(jnl.begin(), jnl.end());
  CheckDecode(journal_bytes);

  std::optional<Files> before;
  {
    ScopedFakeHost host;
    if (!OpenBase(dir, "CoSysop")) {
      ResetProgramState();
      return 0;
    }
    before = DirFiles(dir);
    if (mode % 3 == 2) {
      // An arbitrary journal left on the base.
      ResetProgramState();
      PutFile(dir, "KIVRAN.JNL", journal_bytes);
    } else {
      const std::optional<Files> left = DieInPost(*host, dir, board, nth, text);
      if (!left) return 0;
      PutBack(dir, *left);
      if (mode % 3 == 1) {
        // The real journal with its fields changed by the input, sealed
        // again (its length and sum made right), so that what it names and
        // where it writes are looked at, not only its sum.
        Journal j;
        if (DecodeJournal(GetFile(dir, "KIVRAN.JNL"), &j) ==
                JournalRead::kWhole &&
            !j.Files.empty() && !j.Regions.empty()) {
          Mutate(dir, journal_bytes, &j);
          PutFile(dir, "KIVRAN.JNL", EncodeJournal(j));
        }
      }
    }
  }
  CheckRecovery(dir, outside, *before, sentinel, mode % 3 == 0);
  return 0;
}

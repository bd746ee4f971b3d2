// hmb check --run-dir: what a run of kivran from that folder would meet,
// told before the run. Everything is read only, as the base check reads it;
// no file is created, opened for writing or locked.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/file_rights.h"
#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/journal.h"
#include "msgbase/open_base.h"
#include "msgbase/records.h"
#include "responder/run.h"
#include "responder/run_start.h"
#include "strutil/strutil.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// The files kivran may create or change in the data path, besides the base
// files, and those it only reads (for twins).
constexpr std::array<std::string_view, 5> kDataWrites = {
    "lastread.bbs", "netmail.bbs", "echomail.bbs", "KIVRAN.JNL", "KIVRAN.SEQ"};
// These names are used by the twin test alone; CheckRights does not ask whether they can be
// written.
constexpr std::array<std::string_view, 5> kDataOthers = {
    "current.bbs", "users.bbs", "Quickcfg.Dat", "MSGCFG.DAT", "mbunlock.now"};
// Those in the folder kivran runs from.
constexpr std::array<std::string_view, 2> kRunWrites = {"KIVRAN.LOG",
                                                        "KIVRAN.RPL"};

// The board of a template name ("KIVRAN12.Txt" in any case), or 0.
int TemplateBoard(std::string_view name) {
  const Str255 up = UpStr(name);
  std::string_view u = up.view();
  if (!u.starts_with("KIVRAN") || !u.ends_with(".TXT")) return 0;
  // Prefix and ending take 6 + 4 characters and cannot overlap, so the length never goes below
  // zero. "KIVRAN12.TXT" has 12 characters, which leaves 2 from position 6: "12". "KIVRAN.TXT"
  // leaves none and is refused next.
  std::string_view digits = u.substr(6, u.size() - 10);
  // A leading zero is refused, so KIVRAN05.Txt is not a second name for the template of board 5.
  // Three digits at most keep the sum below from overflowing.
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return 0;
  int board = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    board = board * 10 + (c - '0');
  }
  return IsBoard(board) ? board : 0;
}

class Preflight {
 public:
  Preflight(const CheckOptions& opt, std::string data_dir, std::string run_dir)
      : opt_(opt), data_(std::move(data_dir)), run_(std::move(run_dir)) {}
  std::vector<Problem> Run();

 private:
  void Report(CheckKind kind, std::string text) {
    problems_.push_back({kind, std::move(text)});
  }
  void CheckTwins();
  void CheckRights();
  void CheckRightsOf(const std::string& dir, std::string_view name,
                     const FileRights& folder, const char* why);
  void CheckTemplates();
  void CheckWords();
  void CheckWaiting();
  // The watched names a run would use: the first, then KIVRAN.NAM's with
  // /W. False when the list cannot be read (reported).
  bool WatchedNames(const QuickCfg& cfg, std::vector<Str255>* names);

  const CheckOptions& opt_;
  std::string data_, run_;
  std::vector<Problem> problems_;
  // Boards whose template is there and can be read, and those whose
  // template is there but cannot be used (a run stops with exit 5).
  std::array<bool, kBoardCount> usable_template_{};
  std::array<bool, kBoardCount> unusable_template_{};
  // kivran's words, when given.
  std::optional<CommandLine> words_;
  std::string sender_;
};

void Preflight::CheckTwins() {
  std::vector<std::string_view> data_names(kDataWrites.begin(),
                                           kDataWrites.end());
  data_names.insert(data_names.end(), kDataOthers.begin(), kDataOthers.end());
  data_names.push_back(BaseFileNames[kSlotLastRead]);
  std::map<Str255, bool> seen;
  for (std::string_view name : data_names) {
    // The lists are joined from several sources, and a name that comes twice, even in another
    // case, is looked up and reported once.
    if (!seen.emplace(UpStr(name), true).second) continue;
    // The base files and the outbound lists are the base check's.
    if (name == MailListNames[kNetmailList] ||
        name == MailListNames[kEchomailList]) {
      continue;
    }
    std::vector<std::string> twins = NamesLike(data_, name);
    // One match is the normal state, and none means that the file is missing, which is no matter
    // for this check.
    if (twins.size() > 1)
      Report(CheckKind::kTwin, TwinsText(name, data_, twins));
  }
  for (std::string_view name : kRunWrites) {
    std::vector<std::string> twins = NamesLike(run_, name);
    if (twins.size() > 1)
      Report(CheckKind::kTwin, TwinsText(name, run_, twins));
  }
}

void Preflight::CheckRightsOf(const std::string& dir, std::string_view name,
                              const FileRights& folder, const char* why) {
  std::vector<std::string> found = NamesLike(dir, name);
  if (found.size() != 1) return;  // missing: created; twins: told above
  FileRights f;
  // Folder and name are joined with nothing between, so dir must end in a separator. Both folders
  // come from Base().DataPath for that reason.
  if (GetFileRights(dir + found[0], &f) != 0) return;
  if (!f.writable) {
    Report(CheckKind::kRunDir, found[0] + " in " + dir + ": user " +
                                   RunningUserName() + " cannot write it, so " +
                                   why);
  }
  // Another owner is a note and not a failure of the run, and it is told whether or not the file
  // can be written. One file can therefore get both lines.
  if (f.owner != folder.owner) {
    Report(CheckKind::kNote, "note: " + found[0] + " in " + dir +
                                 " belongs to " + f.owner_name +
                                 ", its folder to " + folder.owner_name +
                                 "; the BBS's own user may be shut out of it");
  }
}

void Preflight::CheckRights() {
  for (const std::string* dir : {&data_, &run_}) {
    FileRights folder;
    std::int16_t r = GetFileRights(*dir, &folder);
    if (r != 0) {
      Report(CheckKind::kRunDir, *dir + ": " + CodeText(r));
      continue;
    }
    if (!folder.writable) {
      // Every post makes the journal in the data path before its first
      // write (and removes it at the close): without it no post is made.
      const bool journal_there = !NamesLike(data_, kJournalName).empty();
      std::string why;
      if (dir != &data_) {
        why = "KIVRAN.LOG cannot be made when missing";
      } else if (!journal_there) {
        why =
            "the journal KIVRAN.JNL, which every post makes first, cannot "
            "be made: every post fails (exit 1); lastread.bbs, the "
            "outbound lists, KIVRAN.SEQ and mbunlock.now cannot be made "
            "either";
      } else {
        why =
            "lastread.bbs, the outbound lists, KIVRAN.SEQ and mbunlock.now "
            "cannot be made when missing, and the journal KIVRAN.JNL "
            "cannot be removed";
      }
      Report(CheckKind::kRunDir, *dir + ": user " + RunningUserName() +
                                     " cannot create files in this folder, "
                                     "so " +
                                     why);
    }
    if (dir == &data_) {
      for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
        CheckRightsOf(data_, BaseFileNames[slot], folder,
                      "no reply can be posted");
      }
      for (std::string_view name : kDataWrites) {
        CheckRightsOf(data_, name, folder,
                      name == "lastread.bbs"
                          ? "kivran's pointers cannot be stored"
                          : "no reply can be posted");
      }
    } else {
      CheckRightsOf(run_, kRunWrites[0], folder,
                    "the run log loses every line");
      CheckRightsOf(run_, kRunWrites[1], folder, "a run with /R stops");
    }
  }
}

void Preflight::CheckTemplates() {
  std::map<int, std::vector<std::string>> by_board;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(run_, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (int b = TemplateBoard(name); b != 0) by_board[b].push_back(name);
  }
  for (auto& [board, names] : by_board) {
    if (names.size() > 1) {
      std::sort(names.begin(), names.end());
      Report(CheckKind::kTwin,
             TwinsText("KIVRAN" + std::to_string(board) + ".Txt", run_, names));
      unusable_template_[board - 1] = true;
      continue;
    }
    std::vector<std::uint8_t> bytes;
    SetDataPath(run_);
    std::int16_t r = ReadDataFile(names[0], &bytes);
    SetDataPath(data_);
    if (r != 0) {
      Report(CheckKind::kRunDir,
             names[0] + " in " + run_ + ": the template cannot be read: " +
                 CodeText(r) + "; a run on board " + std::to_string(board) +
                 " stops with exit 5 at the first message it would answer");
      unusable_template_[board - 1] = true;
      continue;
    }
    usable_template_[board - 1] = true;
  }
}

void Preflight::CheckWaiting() {
  QuickCfg cfg;
  std::int16_t r = ReadConfig(cfg);
  if (r != 0) {
    Report(CheckKind::kRunDir,
           std::string(kQuickCfgFileName) + ", " +
               std::string(kMsgCfgFileName) + " in " + data_ +
               ": the configuration cannot be read: " + CodeText(r) +
               "; kivran stops with exit 3");
    return;
  }
  std::vector<Str255> names;
  if (!WatchedNames(cfg, &names)) return;
  std::int32_t rec_no = -1;
  std::int16_t high_read = 0;
  r = FindUser(sender_, &rec_no, &high_read);
  if (r != 0) {
    Report(CheckKind::kRunDir, std::string(kUsersFileName) + " in " + data_ +
                                   ": cannot be read: " + CodeText(r));
    return;
  }
  if (rec_no < 0 || rec_no > kInt16Max) {
    Report(CheckKind::kRunDir,
           std::string(kUsersFileName) + " in " + data_ + ": the sender \"" +
               sender_ +
               "\" is not a user of the BBS; kivran stops with exit 4 (give "
               "/C the name of a user)");
    return;
  }

  std::vector<std::uint8_t> idx, toidx, hdrs, lastread;
  if (ReadDataFile(BaseFileNames[kSlotMsgIdx], &idx) != 0 ||
      ReadDataFile(BaseFileNames[kSlotMsgToIdx], &toidx) != 0 ||
      ReadDataFile(BaseFileNames[kSlotMsgHdr], &hdrs) != 0 ||
      ReadDataFile(BaseFileNames[kSlotLastRead], &lastread) != 0) {
    return;  // the base check has said why
  }
  // The sender's pointers, as the open reads them: a short record is
  // followed by zeros.
  std::array<std::uint8_t, kLastReadRecSize> raw{};
  const std::size_t at = static_cast<std::size_t>(rec_no) * kLastReadRecSize;
  for (std::size_t k = 0; at + k < lastread.size() && k < raw.size(); ++k) {
    raw[k] = lastread[at + k];
  }
  LastReadRec ptrs = DecodeLastReadRec(raw);

  const std::size_t n =
      std::min({idx.size() / kMsgIdxSize, toidx.size() / kMsgToIdxSize,
                hdrs.size() / kMsgHdrSize});
  std::array<std::int16_t, kBoardCount> low{}, high{};
  std::vector<MsgIdx> entries;
  for (std::size_t pos = 0; pos < n; ++pos) {
    MsgIdx e = DecodeMsgIdx(
        std::span(idx).subspan(pos * kMsgIdxSize).first<kMsgIdxSize>());
    entries.push_back(e);
    if (e.MsgNum == kDeletedMsgNum || !IsBoard(e.Board)) continue;
    std::int16_t& lo = low[e.Board - 1];
    std::int16_t& hi = high[e.Board - 1];
    if (lo == 0 || e.MsgNum < lo) lo = e.MsgNum;
    if (e.MsgNum > hi) hi = e.MsgNum;
  }
  std::vector<LenStr<80>> want;
  std::vector<Str255> up_want;
  std::string names_text;
  for (const Str255& name : names) {
    want.push_back(RTrim(name));
    up_want.push_back(UpStr(LenStr<35>(name.view()).view()));
    names_text += (names_text.empty() ? "" : " or ") + name.str();
  }
  // How many live messages are addressed to each name, on any board.
  std::vector<int> addressed(names.size());
  const LenStr<80> sender = RTrim(LenStr<35>(sender_));
  std::array<int, kBoardCount> waiting{};
  for (std::size_t pos = 0; pos < n; ++pos) {
    const MsgIdx& e = entries[pos];
    if (e.MsgNum == kDeletedMsgNum || !IsBoard(e.Board)) continue;
    const MsgHdr h = DecodeMsgHdr(
        std::span(hdrs).subspan(pos * kMsgHdrSize).first<kMsgHdrSize>());
    const LenStr<80> to_name = RTrim(h.WhoTo);
    for (std::size_t k = 0; k < want.size(); ++k) {
      if (to_name == want[k]) ++addressed[k];
    }
    // The pointer as the open clamps it: a board met the first time has
    // its lowest message counted as read.
    std::int16_t ptr =
        std::clamp(ptrs[e.Board - 1], low[e.Board - 1], high[e.Board - 1]);
    if (e.MsgNum <= ptr) continue;
    // As the run decides: the scan picks up addressees that begin with the
    // watched name in any case, and answers the exact name, never a
    // message of the sender's own.
    MsgToIdx to = DecodeMsgToIdx(
        std::span(toidx).subspan(pos * kMsgToIdxSize).first<kMsgToIdxSize>());
    const Str255 up_to = UpStr(to.view());
    if (std::none_of(up_want.begin(), up_want.end(), [&](const Str255& u) {
          return up_to.view().starts_with(u.view());
        })) {
      continue;
    }
    if (std::find(want.begin(), want.end(), to_name) != want.end() &&
        RTrim(h.WhoFrom) != sender) {
      ++waiting[e.Board - 1];
    }
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (addressed[k] == 0 && want[k].size() <= LenStr<35>::kMax) {
      Report(CheckKind::kNote, "note: no message in " + data_ +
                                   " is addressed to the watched name \"" +
                                   want[k].str() + "\" (is it spelt right?)");
    }
  }
  for (int b = 1; b <= kBoardCount; ++b) {
    if (waiting[b - 1] == 0 || usable_template_[b - 1]) continue;
    const std::string head =
        "board " + std::to_string(b) + ": " + std::to_string(waiting[b - 1]) +
        " message(s) to " + names_text + " wait for " + sender_ + ", but ";
    const std::string tpl = "KIVRAN" + std::to_string(b) + ".Txt";
    if (unusable_template_[b - 1]) {
      // A template that is there but cannot be opened stops the run.
      Report(CheckKind::kRunDir,
             head + tpl + " in " + run_ + " cannot be read: a run on board " +
                 std::to_string(b) + " stops with exit 5 at the first of them");
    } else {
      Report(CheckKind::kRunDir,
             head + run_ + " holds no " + tpl +
                 ": a run would log them and never answer them");
    }
  }
}

// What a value that acts as an option of its own does to the run.
std::string ActingEffect(std::string_view word) {
  std::string_view prefix = word.substr(0, 2);
  if (prefix == "/W") return "turns on /W: the name list KIVRAN.NAM is read";
  if (prefix == "/M") {
    return "turns on /M: @FROM@, @SUBJECT@, @DATE@, @BOARD@ and @@ in the "
           "template are filled in";
  }
  if (prefix == "/L") return "turns on /L: linked replies";
  return "acts as " + std::string(prefix) + " too, with the words after it";
}

void Preflight::CheckWords() {
  if (!words_) return;
  for (const CommandLine::ActingValue& v : words_->ActingValues) {
    Report(CheckKind::kRunDir,
           "kivran's word \"" + v.word + "\" is the value of " + v.option +
               " and, beginning with " + v.word.substr(0, 2) + ", " +
               ActingEffect(v.word) +
               " (every word counts as an option, values included)");
  }
}

bool Preflight::WatchedNames(const QuickCfg& cfg, std::vector<Str255>* names) {
  Str255 first = cfg.CfgUserName();
  if (words_ && words_->WatchedName) {
    first = *words_->WatchedName;
  } else if (!words_ && !opt_.watched.empty()) {
    first = Str255(opt_.watched);
  }
  names->assign(1, first);
  if (RTrim(first).size() > LenStr<35>::kMax) {
    Report(CheckKind::kRunDir,
           "the watched name \"" + RTrim(first).str() +
               "\" is longer than 35 characters: no message can be addressed "
               "to it (an addressee holds 35 at most)");
  }
  if (!words_ || !words_->WatchWord) return true;
  const std::string list = run_ + std::string(kNameListName);
  if (std::int16_t r = ReadNameList(list, first, names); r != 0) {
    Report(CheckKind::kRunDir,
           std::string(kNameListName) + " in " + run_ +
               ": the name list cannot be read: " + CodeText(r) +
               "; /W is given (as " + *words_->WatchWord +
               "), so kivran stops with exit 5 before its banner");
    return false;
  }
  return true;
}

std::vector<Problem> Preflight::Run() {
  if (!opt_.kivran_words.empty()) {
    // The words as kivran forms them from its arguments.
    std::vector<const char*> argv = {"kivran"};
    for (const std::string& a : opt_.kivran_words) argv.push_back(a.c_str());
    words_ = ParseCommandLine(
        CommandWords(static_cast<int>(argv.size()), argv.data()));
    sender_ = words_->SenderName.str();
  } else {
    sender_ = opt_.sender;
  }
  CheckTwins();
  CheckRights();
  CheckTemplates();
  CheckWords();
  CheckWaiting();
  return std::move(problems_);
}

}  // namespace

std::vector<Problem> CheckRunDir(const CheckOptions& opt) {
  // The path is set to the run folder first just to get its name in the form that DataPath keeps.
  // The BBS directory must be set last, since the checks read the base through that global path.
  SetDataPath(opt.run_dir);
  std::string run_dir = Base().DataPath;
  SetDataPath(opt.dir);
  return Preflight(opt, Base().DataPath, run_dir).Run();
}

}  // namespace kivran

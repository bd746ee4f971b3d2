#include "responder/run_start.h"

#include <algorithm>
#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/text_file.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "responder/exit_codes.h"
#include "responder/handle.h"
#include "responder/reply_memory.h"
#include "responder/template.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {
namespace {

// A template line's bound: the rest of a longer line is not part of it.
constexpr std::size_t kListLineMax = 255;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<StartStop> TakeCommandLine(const std::vector<std::string>& words,
                                         CommandLine* cl) {
  ResetRunState();
  RunState& run = Run();
  *cl = ParseCommandLine(words);
  // Each /D resolves against the current directory, so only the last one
  // leaves a trace.
  if (cl->DataPath) SetDataPath(*cl->DataPath);
  TakeOptions(*cl, run);
  // A board outside 1..200 is refused before anything is read: narrowed to
  // a byte, /B 300 would quietly answer on board 44.
  if (!IsBoard(cl->Board)) {
    return StartStop{
        .code = kExitBadBoard,
        .cause = Join("Board ", IntToStr(cl->Board), " is outside 1 to 200")};
  }
  run.BoardNum = static_cast<std::uint8_t>(cl->Board);
  run.BoardText = IntToStr(run.BoardNum);
  return std::nullopt;
}

std::int16_t ReadNameList(std::string_view name, const Str255& first,
                          std::vector<Str255>* names) {
  names->assign(1, first);
  TextFile file;
  if (!OpenTextShared('R', name, file)) {
    std::string found;
    return WhyTextNotOpened(name, &found);
  }
  // Every line is read, also past the last name used, so that a read error
  // anywhere in the list is told.
  while (!file.AtEof()) {
    std::string line;
    if (std::int16_t code = file.ReadLine(&line, kListLineMax);
        code != kDosOk) {
      (void)file.Close();
      return code;
    }
    std::string_view v =
        TrimBlanks(std::string_view(line).substr(0, kListLineMax));
    if (v.empty() || v.front() == ';') continue;
    const Str255 watched(TrimBlanks(v.substr(0, LenStr<35>::kMax)));
    if (names->size() >= kMaxWatchedNames) continue;
    if (std::find(names->begin(), names->end(), watched) != names->end()) {
      continue;
    }
    names->push_back(watched);
  }
  return file.Close();
}

std::optional<StartStop> SettleWatchedNames(const CommandLine& cl,
                                            std::int16_t* config_result) {
  RunState& run = Run();
  *config_result = ReadConfig(run.Config);
  run.WatchedName = cl.WatchedName ? *cl.WatchedName : run.Config.CfgUserName();
  run.WatchedNames.clear();
  if (!cl.WatchWord) return std::nullopt;
  // The sysop asked for the list: a list that is missing is no list.
  if (std::int16_t r =
          ReadNameList(kNameListName, run.WatchedName, &run.WatchedNames);
      r != kDosOk) {
    run.WatchedNames.clear();
    return StartStop{
        .code = kExitNameListUnreadable,
        .cause = Join("Cannot read the name list ", kNameListName, ", result ",
                      IntToStr(r), " (/W given as ", *cl.WatchWord, ")")};
  }
  return std::nullopt;
}

std::optional<StartStop> ConfigStop(std::int16_t config_result) {
  if (config_result == 0) return std::nullopt;
  // The file that failed and the code in words follow in parentheses.
  Str255 cause = Join("Cannot read the BBS configuration, result ",
                      IntToStr(config_result));
  if (!LastBaseFailure().empty()) {
    cause = Join(cause, " (", LastBaseFailure(), ")");
  }
  return StartStop{.code = kExitNoConfig, .cause = cause};
}

std::optional<StartStop> OpenReplyMemory(StartMode mode, std::string* note) {
  note->clear();
  const RunState& run = Run();
  if (!run.OnceDays) return std::nullopt;
  ReplyMemory& memory = Memory();
  const std::string path(kReplyMemoryName);
  const std::int16_t r =
      mode == StartMode::kRun
          ? memory.Load(path, run.BoardNum, *run.OnceDays, TheHost().LocalNow())
          : memory.Look(path, run.BoardNum, *run.OnceDays,
                        TheHost().LocalNow());
  if (r != kDosOk) {
    return StartStop{.code = kExitReplyMemoryUnusable,
                     .cause = ReplyMemoryFailure(r)};
  }
  if (memory.DamagedLines() > 0) {
    *note = Join(kReplyMemoryName, " holds ", IntToStr(memory.DamagedLines()),
                 " damaged line(s), kept and not used (the first is line ",
                 IntToStr(memory.FirstDamagedLine()), ")")
                .str();
  }
  return std::nullopt;
}

std::optional<StartStop> OpenRunBase(StartMode mode, bool has_last_read) {
  RunState& run = Run();
  SetUser(run.SenderName, has_last_read, false);
  if (std::int16_t r = OpenMsgBase(); r != 0) {
    return StartStop{.code = kExitNoBase,
                     .cause = BaseOpenFailure(r, run.SenderName)};
  }
  if (mode == StartMode::kRun) ReportBaseNotice();
  if (!has_last_read) {
    Base().LastReadPtrs = {};
    ClampPointers(Base().LastReadPtrs);
  }
  // A board counted empty while the index lists its messages is a damaged
  // msginfo.bbs: answering there would count the reply into a broken
  // counter and the scan could never end.
  if (std::optional<Str255> cause =
          DamagedBoardCause(run.BoardNum, run.BoardText)) {
    return StartStop{.code = kExitNoBase, .cause = *cause};
  }
  run.BoardHigh = HighestMsg(run.BoardNum);
  run.StartLastRead = GetLastRead(run.BoardNum);
  return std::nullopt;
}

std::vector<Str255> WatchedNamesOf(const RunState& run) {
  if (run.WatchedNames.empty()) return {run.WatchedName};
  return run.WatchedNames;
}

}  // namespace kivran

// The base opened and one board scanned over an arbitrary BBS, as a run
// does it without answering. The open either succeeds or says why; the scan
// always ends; every message it hands out is a live entry of the board, each
// after the one before and after the starting pointer; the close stores the
// board's pointer as the last one handed out (no higher than the board's
// highest message) and changes no other byte of any file than the user's
// pointers in lastread.bbs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "responder/run.h"
#include "responder/scan.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

// The user whose pointers the scan uses: kivran's default sender, a user of
// the sample BBS.
constexpr std::string_view kUser = "CoSysop";

void Scan(const std::string& dir, std::uint8_t board) {
  const auto before = DirFiles(dir);
  RunState& run = Run();
  run.BoardNum = board;
  SetDataPath(dir);
  if (ReadConfig(run.Config) != 0) return;
  run.WatchedName = run.Config.CfgUserName();
  SetUser(kUser, true, false);
  const std::int16_t opened = OpenMsgBase();
  if (opened != 0) {
    Require(!LastBaseFailure().empty() || opened == kUnknownUser,
            "a base that does not open says why");
    return;
  }
  const std::uint32_t user = static_cast<std::uint32_t>(Base().UserRecNo);
  run.BoardHigh = HighestMsg(board);
  run.StartLastRead = GetLastRead(board);
  StartScan(run);
  std::int16_t found = 0;
  std::int16_t last = run.StartLastRead;
  while (NextToHandle(run, &found)) {
    Require(found > last, "each message handed out comes after the last");
    const std::int16_t pos = MsgPos(found);
    Require(pos >= 0 && Base().IdxTable[pos].MsgNum == found &&
                Base().IdxTable[pos].Board == board,
            "a message handed out is a live entry of the board",
            std::to_string(found));
    last = found;
    run.LastHandled = found;
  }
  const std::int16_t highest = AllBoardBounds()[board - 1].highest;
  SetLastRead(board, run.LastHandled);
  Require(CloseMsgBase() == 0, "the base closes", LastBaseFailure());

  const auto after = DirFiles(dir);
  for (const auto& [name, bytes] : after) {
    const Bytes* was = nullptr;
    for (const auto& [n, b] : before) {
      if (n == name) was = &b;
    }
    if (name != "lastread.bbs") {
      Require(was == nullptr ? bytes.empty() : *was == bytes,
              "the scan changes no file but lastread.bbs", name);
      continue;
    }
    const std::size_t rec = user * kLastReadRecSize;
    Require(bytes.size() >= rec + kLastReadRecSize,
            "the user's pointers are stored");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i >= rec && i < rec + kLastReadRecSize) continue;
      const std::uint8_t old =
          was != nullptr && i < was->size() ? (*was)[i] : 0;
      Require(bytes[i] == old, "no other user's pointers change");
    }
    const std::int16_t stored = GetInt16(bytes, rec + 2 * (board - 1));
    const std::int16_t want =
        run.LastHandled > highest ? highest : run.LastHandled;
    Require(stored == want,
            "the board's pointer is the last message handed out",
            std::to_string(stored) + " " + std::to_string(want));
  }
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kivran;  // NOLINT(google-build-using-namespace)
  static const std::string dir = ScratchSubdir("base");
  Parts parts(data, size);
  const auto board = static_cast<std::uint8_t>(parts.Byte() % 200 + 1);
  LayOutBbs(parts, dir);
  ResetProgramState();
  ScopedFakeHost host;
  // A stop (a run-time error on a file that cannot be read) is an answer
  // too: the run would end there with its code.
  (void)StopCode([&] { Scan(dir, board); });
  ResetProgramState();
  return 0;
}

#include "msgbase/config.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"

namespace kivran {
namespace {

// Opens `file_name` in the data path read only: the configuration is never
// written, and a copy without write rights serves as well.
std::int16_t OpenConfigFile(RecordFile& f, std::string_view file_name,
                            std::uint16_t rec_size) {
  return f.OpenReadOnly(Base().DataPath + std::string(file_name), rec_size);
}

// Loads the board table from MSGCFG.DAT in one read: record k is board
// k + 1, up to the 200th record; what follows is not read. A partial last
// record is a short read (100) and is not stored; the whole records before
// it are loaded.
std::int16_t ReadBoards() {
  RecordFile f;
  std::int16_t r = OpenConfigFile(f, kMsgCfgFileName, kBoardRecSize);
  if (r != 0) {
    SetOpenFailure(kMsgCfgFileName, r);
    return r;
  }
  auto& boards = Boards();
  std::uint64_t bytes = 0;
  r = f.SizeInBytes(&bytes);
  if (r == 0) {
    const std::uint64_t wanted =
        std::min<std::uint64_t>(bytes, boards.size() * kBoardRecSize);
    const std::size_t whole = wanted / kBoardRecSize;
    std::vector<std::uint8_t> raw(whole * kBoardRecSize);
    r = f.Read(raw);
    if (r == 0) {
      for (std::size_t board = 0; board < whole; ++board) {
        std::copy_n(
            raw.begin() + static_cast<std::ptrdiff_t>(board * kBoardRecSize),
            kBoardRecSize, boards[board].Raw.begin());
      }
      if (wanted % kBoardRecSize != 0) r = kDosReadShort;
    }
  }
  std::int16_t closed = f.Close();
  if (r == 0) r = closed;
  if (r != 0) {
    SetBaseFailure(FailureText("reading " + FoundName(kMsgCfgFileName), r));
  }
  return r;
}

}  // namespace

std::array<BoardRec, kBoardCount>& Boards() {
  static std::array<BoardRec, kBoardCount> boards{};
  return boards;
}

BoardKind BoardKindOf(std::uint8_t board) {
  if (!IsBoard(board)) return kLocalBoard;  // no such board
  switch (Boards()[board - 1].BoardType()) {
    case kBoardTypeNetmail:
      return kNetmailBoard;
    case kBoardTypeEchomail:
      return kEchomailBoard;
    default:
      return kLocalBoard;
  }
}

std::int16_t ReadConfig(QuickCfg& cfg) {
  cfg = QuickCfg{};
  SetBaseFailure("");
  RecordFile f;
  std::int16_t r = OpenConfigFile(f, kQuickCfgFileName, kQuickCfgSize);
  if (r != 0) {
    SetOpenFailure(kQuickCfgFileName, r);
    return r;
  }
  // A short file leaves what it holds in cfg and answers 100; a longer one
  // gives its first record only.
  r = f.Read(cfg.Raw);
  std::int16_t closed = f.Close();
  if (r == 0) r = closed;
  if (r != 0) {
    SetBaseFailure(FailureText("reading " + FoundName(kQuickCfgFileName), r));
    return r;
  }
  return ReadBoards();
}

}  // namespace kivran

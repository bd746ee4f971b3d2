#include "msgbase/config.h"

#include "host/dos_codes.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"

namespace kivran {
namespace {

// Loads the board table from MSGCFG.DAT: record k is board k + 1, read
// while the file has bytes left, up to the 200th record. A partial last
// record is a short read (100) and is not stored; the boards read before
// any failure stay loaded.
std::int16_t ReadBoards() {
  RecordFile f;
  std::int16_t r = OpenBaseFile(f, kMsgCfgFileName, kBoardRecSize, false);
  if (r != 0) return r;
  auto& boards = Boards();
  for (std::size_t board = 0; board < boards.size(); ++board) {
    // The end test counts bytes, not whole records, so that a partial
    // record is read and reported instead of passed over.
    std::uint64_t bytes = 0;
    r = f.SizeInBytes(&bytes);
    if (r != 0 || board * kBoardRecSize >= bytes) break;
    BoardRec rec;
    r = f.Read(rec.Raw);
    if (r != 0) break;
    boards[board] = rec;
  }
  std::int16_t closed = f.Close();
  return r != 0 ? r : closed;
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
  RecordFile f;
  std::int16_t r = OpenBaseFile(f, kQuickCfgFileName, kQuickCfgSize, false);
  if (r == 0) {
    // A short file leaves what it holds in cfg and answers 100; a longer one
    // gives its first record only.
    r = f.Read(cfg.Raw);
    std::int16_t closed = f.Close();
    if (r == 0) r = closed;
  }
  if (r != 0) return r;
  return ReadBoards();
}

}  // namespace kivran

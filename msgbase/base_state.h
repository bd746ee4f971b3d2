// The data path, the opener that every BBS file goes through, the upper-casing
// of every name comparison, and the program-wide state of the open base.
#ifndef KIVRAN_MSGBASE_BASE_STATE_H_
#define KIVRAN_MSGBASE_BASE_STATE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/record_file.h"
#include "msgbase/records.h"
#include "strutil/lenstr.h"

namespace kivran {

// Result codes of the message base besides 0 and the DOS codes.
inline constexpr std::int16_t kNotInIndex = -1;
inline constexpr std::int16_t kUnknownUser = -2;
inline constexpr std::int16_t kBaseNotAppendable = -3;  // changed under us
inline constexpr std::int16_t kBaseFull = -4;           // no room left

// The index holds at most this many entries (positions are int16).
inline constexpr std::int16_t kMaxIdxEntries = kInt16Max;

struct MsgBaseState {
  // Absolute host path of the BBS directory, ending in "/", never cut.
  std::string DataPath;
  LenStr<35> UserName;
  std::int16_t UserRecNo = 0;
  std::int16_t UserHighMsgRead = 0;
  bool UseLastRead = false;
  bool UseCurrent = false;
  std::array<RecordFile, kBaseSlotCount> BaseFiles;
  std::int16_t IdxCount = 0;
  std::int16_t IdxCapacity = 0;
  // IdxTable.size() == IdxCapacity; empty while absent.
  std::vector<MsgIdx> IdxTable;
  MsgInfo BaseInfo;
  LastReadRec LastReadPtrs{};
  LastReadRec CurrentPtrs{};
  bool LastReadDirty = false;
  bool BaseOpen = false;
  // Opened only to look (a dry run): OpenMsgBase creates no missing file,
  // and the close writes no pointer.
  bool ReadOnly = false;
};

// The one state of the open base.
MsgBaseState& Base();
// Puts the state back to its values at program start: DataPath the current
// directory, no user, nothing open, zeros. Files still open are closed
// without a word. Start-up and tests use it.
void ResetBaseState();

// DataPath := `path` made absolute against the current directory, "." and
// ".." steps resolved, case kept, ending in "/". Empty: the current
// directory.
void SetDataPath(std::string_view path);

// Opens DataPath + `file_name` as a file of `rec_size` records, read and
// write, at record 0. With `create`, a missing file (code 2 only) is created
// empty. Answers 0 or the DOS code of the open or the creation.
[[nodiscard]] std::int16_t OpenBaseFile(RecordFile& f,
                                        std::string_view file_name,
                                        std::uint16_t rec_size, bool create);

// `s` with the letters a to z made capitals; nothing else changes.
Str255 UpStr(std::string_view s);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_BASE_STATE_H_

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
// The sender's pointer of the board stands at or past the message to be
// answered, moved there by another run (or the BBS): nothing is posted.
inline constexpr std::int16_t kHandledByAnother = -5;

// Name of the peers' request to let go of the base lock, in the data path.
inline constexpr std::string_view kUnlockRequestName = "mbunlock.now";
// The base lock: bytes 406 and 407 of msginfo.bbs.
inline constexpr std::uint64_t kBaseLockStart = 406;
inline constexpr std::uint64_t kBaseLockLength = 2;
inline constexpr int kBaseLockAttempts = 20;
// What a post says on standard error when it starts to wait for the base
// lock (TakeBaseLock's `wait_line`).
inline constexpr std::string_view kBaseLockWaitLine =
    "kivran: waiting for the base lock of msginfo.bbs: another program is "
    "adding a message";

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
  // The user's record of lastread.bbs as this run last knew it on disk: as
  // read at the open (before any clamp), each board's entry as this run's
  // posts then wrote it. What differs from it on disk was moved by another
  // run or program.
  LastReadRec LastReadSeen{};
  // The boards whose pointer this run set (SetLastRead): its own.
  std::array<bool, kBoardCount> LastReadOwn{};
  bool BaseOpen = false;
  // A post of this run has written KIVRAN.JNL: the close removes it when
  // it is empty.
  bool JournalUsed = false;
  // Opened only to look (a dry run): OpenMsgBase creates no missing file,
  // and the close writes no pointer.
  bool ReadOnly = false;
  // Opened by a command that only looks at the base: OpenMsgBase leaves a
  // journal as it is, for the caller to report.
  bool KeepJournal = false;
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

// The base lock that the BBS and its mail tools take: bytes 406 and 407 of
// msginfo.bbs, open as `info`. While another program holds it, asks the
// peers once to let go (mbunlock.now) and tries again after a pause, up to
// kBaseLockAttempts attempts in all. With `wait_line`, that line is
// written to standard error once, when the wait starts (after the request).
// 0, 5 when never got, or the code of another failure of the lock.
[[nodiscard]] std::int16_t TakeBaseLock(RecordFile& info,
                                        std::string_view wait_line = {});
void ReleaseBaseLock(RecordFile& info);

// What the last failing ReadConfig, OpenMsgBase, PostMsg or CloseMsgBase was
// doing, in
// words for the sysop ("writing the header to msghdr.bbs: disk full
// (101)"); empty when the last of them went well.
std::string_view LastBaseFailure();
void SetBaseFailure(std::string text);
// `doing` + ": " + the words of DOS code `code` + " (" + code + ")".
std::string FailureText(std::string_view doing, std::int16_t code);
// As FailureText for a step on the file `file_name` of the data path, the
// cause of a 5 said in words where it is known: the name has twins.
std::string FailureTextFor(std::string_view doing, std::string_view file_name,
                           std::int16_t code);
// As FailureText for taking the base lock: a 5 is another program that held
// it through every attempt.
std::string LockFailureText(std::string_view doing, std::int16_t code);

// The name of `file_name` in the data path as found there (as spelled when
// it is not there), with the data path after it: "lastread.bbs in
// /bbs/data/".
std::string FoundName(std::string_view file_name);
// Sets the failure of an open of `file_name` in the data path that gave the
// DOS code `r`: "access denied: lastread.bbs in /bbs/data/", for a data
// path that is not there "path not found: /bbs/dta/", and for twins of the
// name "twins: lastread.bbs in /bbs/data/ has a twin ...".
void SetOpenFailure(std::string_view file_name, std::int16_t r);

// A line for the sysop about what the open (or a post) found left by a run
// that died in the middle of a post, e.g. that its journal was rolled back;
// empty when there was nothing. Cleared by each OpenMsgBase.
std::string_view BaseNotice();
void SetBaseNotice(std::string text);

// `s` with the letters a to z made capitals; nothing else changes.
Str255 UpStr(std::string_view s);

// Where the user's pointer of `board` lies in lastread.bbs: the 2 bytes of
// that board in the record of UserRecNo.
std::uint64_t PointerOffset(std::uint8_t board);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_BASE_STATE_H_

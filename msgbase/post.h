// Adding a new message to the base: addressee record, counters, index entry,
// text blocks, header and outbound list, under the base lock that the BBS and
// its mail tools take, all or nothing.
#ifndef KIVRAN_MSGBASE_POST_H_
#define KIVRAN_MSGBASE_POST_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/records.h"
#include "strutil/lenstr.h"

namespace kivran {

// What a post does besides adding the message.
struct PostExtras {
  // The message the post answers: when not 0, the post also sets the user's
  // pointer of the header's board to it (SetLastRead) and, with lastread.bbs
  // in use, writes that board's 2 bytes of the user's record, inside the
  // same all-or-nothing step; a post that is undone puts the pointer and
  // LastReadDirty back.
  std::int16_t answered = 0;
  // Linked replies. With `link`, the header of `answered` is found again
  // under the base lock and checked (its MsgNum): the reply's header then
  // names it (offset 2) and, where it names no reply yet, it names the reply
  // (offset 4, a 2-byte write in the same all-or-nothing step); where the
  // check fails both links are left out. With `serial_at`, the eight
  // characters at that byte of the text are made the next MSGID serial,
  // taken from KIVRAN.SEQ in the data path and the clock under the base
  // lock, and KIVRAN.SEQ is updated in the same step.
  bool link = false;
  std::optional<std::size_t> serial_at = std::nullopt;
  // More writes of the same all-or-nothing step, done in this order after
  // the message and the pointer: each writes `bytes` at `offset` of the file
  // `file` of the data path (found as DOS finds names, created when
  // missing), over what is there or past its end, never cutting it. So a
  // reply can also link the answered header (2 bytes of msghdr.bbs) or
  // store a counter of its own (KIVRAN.SEQ).
  struct Write {
    std::string file = {};
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> bytes = {};
  };
  std::vector<Write> writes = {};
};

void StampNow(LenStr<5>* time, LenStr<8>* date);
void InitHeader(MsgHdr* hdr, std::string_view from, std::string_view to,
                std::string_view subject, std::uint8_t board, BoardKind kind);
// 0; -1; -3 when the base changed so that it cannot be appended to, or one
// of its files (or lastread.bbs) is no longer the file its name leads to;
// -4 no room; -5 (nothing written) when the user's pointer of the board,
// read again under the lock, was moved to `extras.answered` or past it by
// another run or program (HandledElsewhere); 5 when the base lock stays
// held or a base file has a twin; or the DOS code of the
// failing step, with LastBaseFailure() saying which. Under the base lock it
// first writes KIVRAN.JNL whole (what the post will change), then the
// message, then empties the journal. A failed post leaves every file as it
// was (and the journal empty); when even that fails, the journal stays for
// the next open or hmb repair.
[[nodiscard]] std::int16_t PostMsg(MsgHdr* hdr, const LineList& lines,
                                   const PostExtras& extras = {});
// The same with the text given whole: the lines' characters joined.
[[nodiscard]] std::int16_t PostMsg(MsgHdr* hdr, std::string_view text,
                                   const PostExtras& extras = {});

// The base lock kept across the posts of a run. With KeepBaseLock(true),
// a post that went well keeps the base lock for the next one; the next post
// lets it go (and takes it anew, with every check of a first post) once it
// has been held for 250 ms or mbunlock.now has changed since it was taken.
// While the lock is held nothing may wait or write to the console or the
// log: the caller keeps such lines until it is let go. A post that fails
// lets it go. KeepBaseLock(false) lets it go at once.
void KeepBaseLock(bool keep);
// True while a post's base lock is kept.
bool BaseLockKept();
// `on_let_go` runs each time LetGoOfBaseLock lets go of a kept lock (also
// when a post lets go of the lock of the one before): the caller's kept
// lines go out there. Null for none.
void SetBaseLockLetGo(void (*on_let_go)());
// Lets go of a kept base lock, then runs the hook; nothing when none is
// kept.
void LetGoOfBaseLock();
// Lets go of a kept lock held for 250 ms or more (the clock only: cheap
// enough for every step of a scan). True when it let go.
bool LetGoOfBaseLockWhenDue();
// Lets go of a kept lock without a word and forgets the hook and the keep
// (the close of the base, start-up, tests).
void ForgetBaseLock();

// The steps of PostMsg.
[[nodiscard]] std::int16_t WriteToIdx(std::int16_t pos, std::string_view name);
[[nodiscard]] std::int16_t CountNewMsg(std::uint8_t board);
[[nodiscard]] std::int16_t WriteIdxEntry(std::int16_t pos, std::int16_t msg_num,
                                         std::uint8_t board);
[[nodiscard]] std::int16_t WriteMsgText(MsgHdr* hdr, const LineList& lines);
[[nodiscard]] std::int16_t WriteHeader(const MsgHdr& hdr);
[[nodiscard]] std::int16_t AddToMailList(std::int16_t pos, int list);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_POST_H_

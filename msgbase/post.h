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
#include "msgbase/base_lock.h"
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
  // lock, and KIVRAN.SEQ is made those 10 bytes in the same step (a file
  // that held more is cut to them).
  bool link = false;
  std::optional<std::size_t> serial_at = std::nullopt;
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
// describes what the post will change, writes that description whole as
// KIVRAN.JNL, makes the post's writes by walking it, then empties the
// journal. A failed post leaves every file as it
// was (and the journal empty); when even that fails, the journal stays for
// the next open or hmb repair.
[[nodiscard]] std::int16_t PostMsg(MsgHdr* hdr, const LineList& lines,
                                   const PostExtras& extras = {});
// The same with the text given whole: the lines' characters joined.
[[nodiscard]] std::int16_t PostMsg(MsgHdr* hdr, std::string_view text,
                                   const PostExtras& extras = {});

// A post that was not made: a group's post after the one that failed, or
// any post asked for once a post of the group written before it failed.
inline constexpr std::int16_t kNotPosted = -6;

// The same, but under a kept base lock (KeepBaseLock) the post may be held
// back (*held true) and written with the posts after it as one change, a
// group: one journal, one write a file for the records they append, the
// counters and the pointer as the last leaves them. The first post of a
// holding is made alone (it takes the lock and makes every check); a post
// that cannot join the group (no room, a failing look) ends it: the group
// is written, then the post is made alone. 0 (posted, or held: the base in
// memory counts it in, and the header is numbered as it will be posted),
// kHandledByAnother, or what PostMsg gives. A held group is written when
// the lock is let go (before the hook of SetBaseLockLetGo), by
// WriteHeldGroup, and by PostMsg before its own post (which, when a post of
// the group failed, is not made: kNotPosted); what became of its posts is
// then in TakeGroupOutcome.
[[nodiscard]] std::int16_t PostInGroup(MsgHdr* hdr, std::string_view text,
                                       const PostExtras& extras, bool* held);
// The number of the first post of the held group; 0 when none is held.
std::int16_t HeldGroupFirst();
// Writes the held group now; the lock stays as it is when it went well.
void WriteHeldGroup();
// What became of the posts of a group that was written: 0 for each when its
// write went well; when it failed, it was taken back whole and its posts
// posted again one at a time: each one's result, up to the first that
// failed (its cause in `failure`), kNotPosted for the rest. When even the
// take-back failed, the first post has the failing write's code.
struct GroupOutcome {
  std::vector<std::int16_t> results;
  std::string failure;
};
// The outcome of the last group written, once: false when there is none.
bool TakeGroupOutcome(GroupOutcome* outcome);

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

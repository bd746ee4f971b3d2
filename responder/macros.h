// Personal replies: the macros of a template line (@FROM@, @SUBJECT@,
// @DATE@, @BOARD@ and @@) filled from the answered message.
#ifndef KIVRAN_RESPONDER_MACROS_H_
#define KIVRAN_RESPONDER_MACROS_H_

#include <string>
#include <string_view>

#include "msgbase/records.h"

namespace kivran {

// What the macros stand for.
struct MacroValues {
  std::string From;     // the answered message's sender, trailing blanks cut
  std::string Subject;  // its subject, trailing blanks cut
  std::string Date;     // its PostDate as stored
  std::string Board;    // BoardText
};
MacroValues MacroValuesOf(const MsgHdr& answered, std::string_view board_text);

// `line` with its macros expanded in one pass from left to right: "@@" is
// "@", "@FROM@", "@SUBJECT@", "@DATE@" and "@BOARD@" their values (upper
// case exactly), and any other "@" stays as it is, so that an unknown
// "@WORD@" stays and its closing "@" may still open a macro. Characters
// below 32 in a value become blanks: an answered subject cannot put a line
// end or a kludge mark into the reply. Nothing is cut.
std::string ExpandMacros(std::string_view line, const MacroValues& values);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_MACROS_H_

// The board's template file KIVRAN<board>.Txt: what a run found of it at its
// first use, and the lines every reply of the run is made from.
#ifndef KIVRAN_RESPONDER_TEMPLATE_H_
#define KIVRAN_RESPONDER_TEMPLATE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "strutil/lenstr.h"

namespace kivran {

inline constexpr std::size_t kTemplateMaxLines = 30;
inline constexpr std::size_t kTemplateLineWidth = 70;
// A template line is read up to this many characters; the rest of a longer
// line is skipped.
inline constexpr std::size_t kTemplateLineBound = 255;

// The lines of the board's template file, in file order.
struct ReplyTemplate {
  std::array<LenStr<kTemplateLineWidth>, kTemplateMaxLines> TemplateLines;
  std::uint8_t TemplateCount = 0;
  // The same lines whole, before the cut to 70: personal replies expand
  // their macros first and cut after.
  std::array<std::string, kTemplateMaxLines> RawLines;
};

// What the run found of its template. It is read once, at its first use;
// every later reply of the run uses the lines read then.
struct BoardTemplate {
  enum class State {
    kNotRead,     // no message has needed it yet
    kRead,        // Lines holds it
    kMissing,     // there is no such file: no reply
    kUnreadable,  // it is there but could not be opened (Result, FoundName)
  };
  State Status = State::kNotRead;
  // The DOS code of the failed open (kUnreadable).
  std::int16_t Result = 0;
  // The file's name as found in the directory (as formed for twins).
  std::string FoundName;
  ReplyTemplate Lines;
};

// Why OpenTextShared gave up on the text file `name`: 2 when there is no
// such file, 5 for twins or a file held through every attempt, else the DOS
// code of the open. *found is the name as found in the directory (as formed
// for twins).
std::int16_t WhyTextNotOpened(std::string_view name, std::string* found);

// "KIVRAN" + `board_text` + ".Txt", looked up in the current directory.
Str255 TemplateFileName(std::string_view board_text);

// The cause of the stop on a template that is there but cannot be opened:
// "Cannot read the template NAME, result N", NAME as found.
Str255 TemplateFailure(const BoardTemplate& tpl);

// Reads the template `name` into `tpl` at its first call (its first 30
// lines, read up to 255 characters and cut to 70); later calls change
// nothing. The file is
// opened with OpenTextShared 'R', so a template that another program holds
// is waited for. A read or close error stops the run with its run-time
// error.
const BoardTemplate& UseTemplate(BoardTemplate& tpl, std::string_view name);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_TEMPLATE_H_

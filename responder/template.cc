/*
 * Loads a board's reply template and keeps the outcome, good or bad, in the caller's
 * BoardTemplate. UseTemplate settles Status once, so later calls return without touching the file.
 * When the open fails, WhyTextNotOpened supplies the code that separates missing from unreadable,
 * and TemplateFailure words it.
 */
#include "responder/template.h"

#include <utility>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/path.h"
#include "host/text_file.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {

// Repeats the failed open step by step to get a result code; *found keeps the given name unless
// the path resolves.
std::int16_t WhyTextNotOpened(std::string_view name, std::string* found) {
  Host& host = TheHost();
  *found = std::string(name);
  std::string path;
  if (std::int16_t code = host.ResolveDosName(std::string(name), &path);
      code != 0) {
    return code;
  }
  *found = std::string(LastPathComponent(path));
  FileId id = kNoFile;
  std::int16_t code = host.OpenExisting(path, /*writable=*/false, &id);
  if (code != 0) return code;
  // It opens without its shared lock: another program held it throughout.
  (void)host.Close(id);
  // Never zero or kDosFileNotFound, so UseTemplate settles on kUnreadable.
  return kDosAccessDenied;
}

Str255 TemplateFailure(const BoardTemplate& tpl) {
  return Join("Cannot read the template ", tpl.FoundName, ", result ",
              IntToStr(tpl.Result));
}

// Board text "5" gives KIVRAN5.Txt.
Str255 TemplateFileName(std::string_view board_text) {
  return Join("KIVRAN", board_text, ".Txt");
}

const BoardTemplate& UseTemplate(BoardTemplate& tpl, std::string_view name) {
  if (tpl.Status != BoardTemplate::State::kNotRead) return tpl;
  TextFile file;
  if (!OpenTextShared('R', name, file)) {
    tpl.Result = WhyTextNotOpened(name, &tpl.FoundName);
    tpl.Status = tpl.Result == kDosFileNotFound
                     ? BoardTemplate::State::kMissing
                     : BoardTemplate::State::kUnreadable;
    return tpl;
  }
  ReplyTemplate& lines = tpl.Lines;
  lines.TemplateCount = 0;
  // Only 30 lines fit; a longer template has the rest ignored.
  while (lines.TemplateCount < kTemplateMaxLines && !file.AtEof()) {
    std::string line;
    if (std::int16_t code = file.ReadLine(&line, kTemplateLineBound);
        code != 0) {
      TheHost().RunTimeError(code, "template read");
    }
    // Copy before the move below, which leaves line's contents unspecified.
    lines.TemplateLines[lines.TemplateCount] = line;
    lines.RawLines[lines.TemplateCount] = std::move(line);
    ++lines.TemplateCount;
  }
  if (std::int16_t code = file.Close(); code != 0) {
    TheHost().RunTimeError(code, "template close");
  }
  // An empty file also ends here, with TemplateCount 0.
  tpl.Status = BoardTemplate::State::kRead;
  return tpl;
}

}  // namespace kivran

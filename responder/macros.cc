/*
 * Fills template lines for replies. MacroValuesOf copies what a line may need from a message
 * header into plain strings, and ExpandMacros builds a new string from a line and those values.
 * Output is never scanned again, so macro text inside a value comes out as it is.
 */
#include "responder/macros.h"

#include <array>
#include <utility>

#include "strutil/strutil.h"

namespace kivran {
namespace {

void AppendValue(std::string_view value, std::string* out) {
  for (char c : value) {
    // Without the cast, a signed char would make bytes from 128 up negative, and they would turn
    // into blanks too.
    out->push_back(static_cast<unsigned char>(c) < 32 ? ' ' : c);
  }
}

}  // namespace

MacroValues MacroValuesOf(const MsgHdr& answered, std::string_view board_text) {
  return {.From = RTrim(answered.WhoFrom).str(),
          .Subject = RTrim(answered.Subject).str(),
          .Date = answered.PostDate.str(),
          .Board = std::string(board_text)};
}

std::string ExpandMacros(std::string_view line, const MacroValues& values) {
  // Each name with its closing "@".
  const std::array<std::pair<std::string_view, const std::string*>, 4> macros =
      {{{"FROM@", &values.From},
        {"SUBJECT@", &values.Subject},
        {"DATE@", &values.Date},
        {"BOARD@", &values.Board}}};
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '@') {
      out.push_back(line[i++]);
      continue;
    }
    std::string_view rest = line.substr(i + 1);
    if (rest.starts_with('@')) {
      out.push_back('@');
      i += 2;
      continue;
    }
    bool expanded = false;
    for (const auto& [name, value] : macros) {
      if (rest.starts_with(name)) {
        AppendValue(*value, &out);
        i += 1 + name.size();
        expanded = true;
        break;
      }
    }
    // Only the "@" is copied, so the scan goes on right behind it: "@X@FROM@" yields "@X", then
    // the sender.
    if (!expanded) out.push_back(line[i++]);
  }
  return out;
}

}  // namespace kivran

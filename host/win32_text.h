// Names between the BBS's bytes and the system's wide characters (Windows
// only). The DOS programs beside kivran write their names in the OEM code
// page, and a run from the task scheduler has no console whose code page
// could be asked, so the OEM code page is used both ways.
#ifndef KIVRAN_HOST_WIN32_TEXT_H_
#define KIVRAN_HOST_WIN32_TEXT_H_

#include <string>
#include <string_view>

namespace kivran {

std::wstring Wide(std::string_view oem);
std::string Narrow(std::wstring_view wide);

// `path` as the system's calls take it: Wide, and, for an absolute path too
// long for the system's classic limit of 260 characters, in the long form
// ("\\?\C:\..." or "\\?\UNC\server\share\...") with '\' as its only
// separator, so that a deep data path is never cut or refused.
std::wstring SystemPath(std::string_view path);

}  // namespace kivran

#endif  // KIVRAN_HOST_WIN32_TEXT_H_

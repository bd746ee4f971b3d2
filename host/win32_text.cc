#include "host/win32_text.h"

#include <windows.h>

namespace kivran {

std::wstring Wide(std::string_view oem) {
  if (oem.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(),
                                      static_cast<int>(oem.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_OEMCP, 0, oem.data(), static_cast<int>(oem.size()),
                        out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()),
                        out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring SystemPath(std::string_view path) {
  std::wstring wide = Wide(path);
  constexpr std::size_t kClassicLimit = 240;  // MAX_PATH, less a name's room
  if (wide.size() < kClassicLimit) return wide;
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  const bool drive = wide.size() >= 3 && wide[1] == L':' && wide[2] == L'\\';
  const bool unc = wide.starts_with(L"\\\\") && !wide.starts_with(L"\\\\?\\");
  if (!drive && !unc) return wide;
  // The long form takes every step as a name: "." and ".." must be gone.
  if (wide.find(L"\\.\\") != std::wstring::npos ||
      wide.find(L"\\..\\") != std::wstring::npos || wide.ends_with(L"\\.") ||
      wide.ends_with(L"\\..")) {
    return wide;
  }
  return drive ? L"\\\\?\\" + wide : L"\\\\?\\UNC" + wide.substr(1);
}

}  // namespace kivran

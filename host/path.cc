#include "host/path.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivran {
namespace {

// How a Windows path begins.
enum class WinStart {
  kRelative,       // "dir\name"
  kRooted,         // "\dir": the root of the current drive
  kDrive,          // "C:\dir"
  kDriveRelative,  // "C:dir": the current directory of drive C
  kUnc,            // "\\server\share\dir"
};

bool IsDriveLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char UpperAz(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Where the root of `p` (separators already '\') ends: its length, and how
// the path begins. The root of a UNC path is "\\server\share\".
std::size_t WinRootLength(std::string_view p, WinStart* start) {
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    *start = WinStart::kUnc;
    std::size_t at = 2;
    for (int part = 0; part < 2 && at < p.size(); ++part) {
      while (at < p.size() && p[at] == '\\') ++at;
      while (at < p.size() && p[at] != '\\') ++at;
    }
    return at;
  }
  if (p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':') {
    if (p.size() >= 3 && p[2] == '\\') {
      *start = WinStart::kDrive;
      return 3;
    }
    *start = WinStart::kDriveRelative;
    return 2;
  }
  if (!p.empty() && p[0] == '\\') {
    *start = WinStart::kRooted;
    return 1;
  }
  *start = WinStart::kRelative;
  return 0;
}

// `root` followed by the steps of `rest` with "." and ".." resolved, each
// step and the whole ending with `sep`. Without a root (a relative current
// directory), a ".." that cannot be resolved is kept.
std::string Resolve(std::string root, std::string_view rest, char sep,
                    PathStyle style) {
  std::vector<std::string_view> steps;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = at;
    while (end < rest.size() && !IsPathSeparator(rest[end], style)) ++end;
    std::string_view step = rest.substr(at, end - at);
    if (step == "..") {
      if (!steps.empty() && steps.back() != "..") {
        steps.pop_back();
      } else if (root.empty()) {
        steps.push_back(step);
      }
    } else if (!step.empty() && step != ".") {
      steps.push_back(step);
    }
    at = end + 1;
  }
  std::string out = std::move(root);
  for (std::string_view step : steps) {
    out.append(step);
    out += sep;
  }
  if (out.empty()) {
    out = ".";
    out += sep;
  }
  return out;
}

std::string AbsolutePosix(std::string_view path, std::string_view cwd) {
  std::string p;
  if (path.empty()) {
    p = std::string(cwd);
  } else if (path[0] != '/') {
    p = JoinPath(cwd, path, PathStyle::kPosix);
  } else {
    p = std::string(path);
  }
  const bool rooted = !p.empty() && p[0] == '/';
  return Resolve(rooted ? "/" : "", p, '/', PathStyle::kPosix);
}

std::string WithBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string AbsoluteWindows(std::string_view path, std::string_view cwd_in) {
  const std::string cwd = WithBackslashes(cwd_in);
  std::string p = path.empty() ? cwd : WithBackslashes(path);
  WinStart start;
  (void)WinRootLength(p, &start);
  WinStart cwd_start;
  const std::size_t cwd_root_len = WinRootLength(cwd, &cwd_start);
  const bool cwd_absolute =
      cwd_start == WinStart::kDrive || cwd_start == WinStart::kUnc;
  switch (start) {
    case WinStart::kRelative:
      if (!cwd.empty()) p = JoinPath(cwd, p, PathStyle::kWindows);
      break;
    case WinStart::kRooted:
      if (cwd_absolute) {
        std::string root = cwd.substr(0, cwd_root_len);
        if (root.back() == '\\') root.pop_back();
        p = root + p;
      }
      break;
    case WinStart::kDriveRelative:
      if (cwd_start == WinStart::kDrive && UpperAz(cwd[0]) == UpperAz(p[0])) {
        p = JoinPath(cwd, std::string_view(p).substr(2), PathStyle::kWindows);
      } else {
        p.insert(2, "\\");
      }
      break;
    case WinStart::kDrive:
    case WinStart::kUnc:
      break;
  }
  const std::size_t root_len = WinRootLength(p, &start);
  std::string root = p.substr(0, root_len);
  if (start == WinStart::kUnc) {
    // "\\server\\share" written with doubled separators is the same share.
    std::string tidy = "\\\\";
    tidy += Resolve("", std::string_view(root).substr(2), '\\',
                    PathStyle::kWindows);
    root = tidy == "\\\\.\\" ? "\\\\" : tidy;
  } else if (!root.empty() && root.back() != '\\') {
    root += '\\';
  }
  return Resolve(root, std::string_view(p).substr(root_len), '\\',
                 PathStyle::kWindows);
}

}  // namespace

char PathSeparator(PathStyle style) {
  return style == PathStyle::kWindows ? '\\' : '/';
}

bool IsPathSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style) {
  std::string out(dir);
  if (!out.empty() && !IsPathSeparator(out.back(), style)) {
    out += PathSeparator(style);
  }
  out.append(name);
  return out;
}

std::string_view PathDirectory(std::string_view path, PathStyle style) {
  return path.substr(0, path.size() - LastPathComponent(path, style).size());
}

std::string_view LastPathComponent(std::string_view path, PathStyle style) {
  std::size_t at = path.size();
  while (at > 0 && !IsPathSeparator(path[at - 1], style)) {
    // "C:name" is the name on drive C.
    if (style == PathStyle::kWindows && at == 2 && path[1] == ':' &&
        IsDriveLetter(path[0])) {
      break;
    }
    --at;
  }
  return path.substr(at);
}

std::string AbsoluteDirectory(std::string_view path, std::string_view cwd,
                              PathStyle style) {
  return style == PathStyle::kWindows ? AbsoluteWindows(path, cwd)
                                      : AbsolutePosix(path, cwd);
}

}  // namespace kivran

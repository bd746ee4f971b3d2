// Path syntax: how a directory and a name are joined, where a path's last
// component begins, and how a data path is made absolute. Everything outside
// host/ forms paths through these, so that the same code runs where the
// separator is '/' (POSIX) and where it is '\' with drive letters and UNC
// shares (Windows). Each function takes the style it works in; the host's
// own is the default.
#ifndef KIVRAN_HOST_PATH_H_
#define KIVRAN_HOST_PATH_H_

#include <string>
#include <string_view>

namespace kivran {

enum class PathStyle { kPosix, kWindows };

#ifdef _WIN32
inline constexpr PathStyle kHostPathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kHostPathStyle = PathStyle::kPosix;
#endif

// The separator that paths of `style` are written with: '/' or '\'.
char PathSeparator(PathStyle style = kHostPathStyle);

// Whether `c` separates components: '/' always, '\' on Windows too.
bool IsPathSeparator(char c, PathStyle style = kHostPathStyle);

// `dir` and `name` with one separator between them (none added when `dir`
// is empty or already ends with one).
std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style = kHostPathStyle);

// The last component of `path` (all of it when it has no separator) and
// what comes before it, the separator included ("" for a bare name):
// "/bbs/MSGIDX.BBS" is "/bbs/" and "MSGIDX.BBS".
std::string_view PathDirectory(std::string_view path,
                               PathStyle style = kHostPathStyle);
std::string_view LastPathComponent(std::string_view path,
                                   PathStyle style = kHostPathStyle);

// `path` as an absolute directory, the full form DOS gave a path: taken
// against `cwd` (an absolute directory) when it is relative, "." and ".."
// steps resolved and doubled separators taken out without looking at the
// disk (a link stays as named), case kept, ending with the separator. An
// empty `path` is `cwd`. ".." never climbs above the root ("/", "C:\" or
// "\\server\share\"). On Windows both separators are accepted and '\' is
// written; "\dir" is taken on the drive of `cwd`, and "D:dir" against `cwd`
// when that is on drive D, otherwise against the root of D.
std::string AbsoluteDirectory(std::string_view path, std::string_view cwd,
                              PathStyle style = kHostPathStyle);

}  // namespace kivran

#endif  // KIVRAN_HOST_PATH_H_

// Path syntax in both styles: the table of each runs on every host, so the
// Windows rules are checked on Linux too and the other way round.
#include "host/path.h"

#include <gtest/gtest.h>

#include <string>

namespace kivran {
namespace {

// Checks the path functions against tables of inputs and exact expected results. Each AbsoluteCase
// row goes through CheckAbsolute to AbsoluteDirectory, while splitting has a table of its own and
// joining is checked call by call. Every call passes its style explicitly, so no result depends on
// the host's default.
struct AbsoluteCase {
  const char* cwd;
  const char* path;
  const char* want;
};

// Rows list `cwd` before `path`, the reverse of AbsoluteDirectory's parameters. EXPECT_EQ lets the
// remaining rows run after a mismatch.
void CheckAbsolute(const AbsoluteCase* cases, std::size_t n, PathStyle style) {
  for (std::size_t i = 0; i < n; ++i) {
    const AbsoluteCase& c = cases[i];
    // All rows fail at the same source line, so the trace tells them apart; the quotes keep an
    // empty path visible.
    SCOPED_TRACE(std::string(c.cwd) + " + '" + c.path + "'");
    EXPECT_EQ(AbsoluteDirectory(c.path, c.cwd, style), c.want);
  }
}

TEST(PathTest, PosixDirectoriesAreMadeAbsoluteAndEndInASlash) {
  // In "/Srv//BBS/./Old/.." the doubled slash and "." vanish and ".." removes "Old", leaving
  // "/Srv/BBS/". Three dots are an ordinary name.
  const AbsoluteCase cases[] = {
      {"/home/Bbs", "", "/home/Bbs/"},
      {"/", "", "/"},
      {"/home/Bbs", "Msg/Base", "/home/Bbs/Msg/Base/"},
      {"/home/Bbs", "../Msg/", "/home/Msg/"},
      {"/home/Bbs", "/Srv//BBS/./Old/..", "/Srv/BBS/"},
      {"/home/Bbs", "/../..", "/"},
      {"/home/Bbs", "//", "/"},
      {"/home/Bbs", "...", "/home/Bbs/.../"},
      // A backslash is part of a POSIX name, never a separator.
      {"/home/Bbs", "Msg\\Base", "/home/Bbs/Msg\\Base/"},
      {"/home/Bbs", "C:\\BBS", "/home/Bbs/C:\\BBS/"},
      // A current directory that could not be had (".") stays relative.
      {".", "", "./"},
      {".", "../x", "../x/"},
  };
  CheckAbsolute(cases, std::size(cases), PathStyle::kPosix);
}

TEST(PathTest, WindowsDirectoriesTakeDrivesSharesAndBothSeparators) {
  // Drive letters match without regard to case, so "c:Msg" continues from "C:\BBS", yet "d:/fido"
  // keeps its small letter. In "//srv/bbs/Msg/../.." the first ".." removes "Msg" and the second
  // stops at the share.
  const AbsoluteCase cases[] = {
      {"C:\\BBS", "", "C:\\BBS\\"},
      {"C:\\", "", "C:\\"},
      {"C:\\BBS", "Msg\\Base", "C:\\BBS\\Msg\\Base\\"},
      {"C:\\BBS", "Msg/Base/", "C:\\BBS\\Msg\\Base\\"},
      {"C:\\BBS", "..\\Mail", "C:\\Mail\\"},
      {"C:\\BBS", "..\\..\\..", "C:\\"},
      {"C:\\BBS", ".\\Old\\..\\Msg\\\\.", "C:\\BBS\\Msg\\"},
      {"C:\\BBS", "D:\\Fido/Msg", "D:\\Fido\\Msg\\"},
      {"C:\\BBS", "d:/fido", "d:\\fido\\"},
      {"C:\\BBS", "\\Fido", "C:\\Fido\\"},
      {"C:\\BBS", "/", "C:\\"},
      {"C:\\BBS", "c:Msg", "C:\\BBS\\Msg\\"},
      {"C:\\BBS", "D:Msg", "D:\\Msg\\"},
      {"C:\\BBS", "D:", "D:\\"},
      {"C:\\BBS", "\\\\srv\\bbs\\Msg", "\\\\srv\\bbs\\Msg\\"},
      {"C:\\BBS", "//srv/bbs/Msg/../..", "\\\\srv\\bbs\\"},
      {"C:\\BBS", "\\\\srv\\\\bbs", "\\\\srv\\bbs\\"},
      {"\\\\srv\\bbs\\Run", "..\\Msg", "\\\\srv\\bbs\\Msg\\"},
      {"\\\\srv\\bbs\\Run", "\\Msg", "\\\\srv\\bbs\\Msg\\"},
      {"C:\\BBS", "MiXeD.Dir", "C:\\BBS\\MiXeD.Dir\\"},
  };
  CheckAbsolute(cases, std::size(cases), PathStyle::kWindows);
}

TEST(PathTest, JoinAndSplitInEachStyle) {
  struct Case {
    PathStyle style;
    const char* path;
    const char* dir;
    const char* name;
  };
  // In each row `dir` followed by `name` spells `path` again exactly. "C:msgidx.bbs" splits after
  // the colon with no backslash added, since that would turn a drive-relative name into one at the
  // root.
  const Case cases[] = {
      {PathStyle::kPosix, "/bbs/MSGIDX.BBS", "/bbs/", "MSGIDX.BBS"},
      {PathStyle::kPosix, "MSGIDX.BBS", "", "MSGIDX.BBS"},
      {PathStyle::kPosix, "/bbs/", "/bbs/", ""},
      {PathStyle::kPosix, "/bbs\\x", "/", "bbs\\x"},
      {PathStyle::kWindows, "C:\\BBS\\MSGIDX.BBS", "C:\\BBS\\", "MSGIDX.BBS"},
      {PathStyle::kWindows, "C:/BBS/msgidx.bbs", "C:/BBS/", "msgidx.bbs"},
      {PathStyle::kWindows, "C:msgidx.bbs", "C:", "msgidx.bbs"},
      {PathStyle::kWindows, "\\\\srv\\bbs\\x.bbs", "\\\\srv\\bbs\\", "x.bbs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathDirectory(c.path, c.style), c.dir);
    EXPECT_EQ(LastPathComponent(c.path, c.style), c.name);
  }
  EXPECT_EQ(JoinPath("/bbs", "x", PathStyle::kPosix), "/bbs/x");
  EXPECT_EQ(JoinPath("/bbs/", "x", PathStyle::kPosix), "/bbs/x");
  EXPECT_EQ(JoinPath("", "x", PathStyle::kPosix), "x");
  EXPECT_EQ(JoinPath("C:\\BBS", "x", PathStyle::kWindows), "C:\\BBS\\x");
  // A trailing '/' already counts as a separator in Windows style, and joining leaves the
  // directory's own slashes unconverted.
  EXPECT_EQ(JoinPath("C:/BBS/", "x", PathStyle::kWindows), "C:/BBS/x");
  EXPECT_EQ(PathSeparator(PathStyle::kPosix), '/');
  EXPECT_EQ(PathSeparator(PathStyle::kWindows), '\\');
  EXPECT_FALSE(IsPathSeparator('\\', PathStyle::kPosix));
  EXPECT_TRUE(IsPathSeparator('/', PathStyle::kWindows));
}

}  // namespace
}  // namespace kivran

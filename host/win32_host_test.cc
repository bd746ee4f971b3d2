// What only the Win32 host does: names in the OEM code page, and a file
// name with a character beyond ASCII that the BBS's DOS programs wrote.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "host/dos_codes.h"
#include "host/file_rights.h"
#include "host/native_host.h"
#include "host/path.h"
#include "host/win32_text.h"
#include "testing/temp_dir.h"

namespace kivran {
namespace {

TEST(Win32TextTest, NamesGoThroughTheOemCodePageBothWays) {
  // Every byte of the OEM code page comes back as it went.
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(Narrow(Wide(all)), all);
  EXPECT_EQ(Wide(""), L"");
  if (::GetOEMCP() == 437) {
    EXPECT_EQ(Wide("\x82"), L"\u00e9");    // e acute
    EXPECT_EQ(Narrow(L"\u00c7"), "\x80");  // C cedilla
  }
}

TEST(Win32HostTest, AFileNamedInTheOemCodePageIsFoundAndMadeUnderThatName) {
  TempDir dir;
  Host& host = NativeHost();
  const std::string name = JoinPath(dir.Path(), "R\x82PONSE.TXT");
  FileId id = kNoFile;
  ASSERT_EQ(host.OpenOrCreate(name, &id), kDosOk);
  ASSERT_EQ(host.Close(id), kDosOk);
  // The system holds the name in its wide characters.
  const std::wstring wide =
      Wide(dir.Path()) + L"\\R" + Wide("\x82") + L"PONSE.TXT";
  EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
  // Looked up in another case of the letters a to z, it is that file.
  std::string resolved;
  ASSERT_EQ(
      host.ResolveDosName(JoinPath(dir.Path(), "r\x82ponse.txt"), &resolved),
      kDosOk);
  EXPECT_EQ(resolved, name);
  EXPECT_EQ(host.RemoveFile(name), kDosOk);
}

TEST(Win32TextTest, APathTooLongForTheClassicLimitTakesTheLongForm) {
  const std::string deep = std::string(120, 'a') + "\\" + std::string(130, 'b');
  const std::wstring wdeep = Wide(deep);
  EXPECT_EQ(SystemPath("C:\\BBS\\msginfo.bbs"), L"C:\\BBS\\msginfo.bbs");
  EXPECT_EQ(SystemPath("C:\\" + deep), L"\\\\?\\C:\\" + wdeep);
  EXPECT_EQ(
      SystemPath("C:/" + std::string(120, 'a') + "/" + std::string(130, 'b')),
      L"\\\\?\\C:\\" + wdeep);
  EXPECT_EQ(SystemPath("\\\\srv\\bbs\\" + deep),
            L"\\\\?\\UNC\\srv\\bbs\\" + wdeep);
  // Relative, or with steps the long form would take as names: as given.
  EXPECT_EQ(SystemPath(deep), wdeep);
  EXPECT_EQ(SystemPath("C:\\x\\..\\" + deep), L"C:\\x\\..\\" + wdeep);
}

// A device (NUL) is no file: refused at once, as a FIFO on POSIX.
TEST(Win32HostTest, ADeviceIsRefusedAtOnce) {
  Host& host = NativeHost();
  for (const char* name : {"NUL", "nul"}) {
    SCOPED_TRACE(name);
    FileId id = kNoFile;
    EXPECT_EQ(host.OpenExisting(name, false, &id), kDosAccessDenied);
    EXPECT_EQ(id, kNoFile);
    EXPECT_EQ(host.OpenOrCreate(name, &id), kDosAccessDenied);
    EXPECT_EQ(id, kNoFile);
  }
}

// A data path is never cut: one deeper than the system's classic 260
// characters is made, written and read as any other.
TEST(Win32HostTest, ADeepDataPathIsUsedWhole) {
  TempDir dir;
  Host& host = NativeHost();
  const std::string deep = AbsoluteDirectory(
      JoinPath(dir.Path(), std::string(120, 'a') + "/" + std::string(120, 'B') +
                               "/" + std::string(60, 'c')),
      host.CurrentDir());
  ASSERT_GT(deep.size(), 300u);
  ASSERT_EQ(MakeDirectories(deep), kDosOk);
  const std::string name = deep + "msginfo.bbs";
  FileId id = kNoFile;
  ASSERT_EQ(host.OpenOrCreate(name, &id), kDosOk);
  const std::uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(host.WriteAt(id, 0, bytes), kDosOk);
  std::uint64_t size = 0;
  EXPECT_EQ(host.FileSize(id, &size), kDosOk);
  EXPECT_EQ(size, 3u);
  bool same = false;
  EXPECT_EQ(host.SameFile(id, name, &same), kDosOk);
  EXPECT_TRUE(same);
  EXPECT_EQ(host.TryLockRange(id, 406, 2), kDosOk);
  EXPECT_EQ(host.UnlockRange(id, 406, 2), kDosOk);
  EXPECT_EQ(host.Close(id), kDosOk);
  std::string resolved;
  ASSERT_EQ(host.ResolveDosName(deep + "MSGINFO.BBS", &resolved), kDosOk);
  EXPECT_EQ(resolved, name);
  bool exists = false;
  std::int64_t ns = 0;
  EXPECT_EQ(host.ModificationTime(name, &exists, &ns), kDosOk);
  EXPECT_TRUE(exists);
  EXPECT_EQ(host.Touch(deep + "mbunlock.now"), kDosOk);
  EXPECT_EQ(host.RemoveFile(name), kDosOk);
  EXPECT_EQ(host.RemoveFile(deep + "mbunlock.now"), kDosOk);
  // TempDir's own removal goes through the C++ library: empty the folders.
  std::string up = deep;
  for (int i = 0; i < 3; ++i) {
    up.pop_back();
    ::RemoveDirectoryW(SystemPath(up).c_str());
    up.resize(PathDirectory(up).size());
  }
}

}  // namespace
}  // namespace kivran

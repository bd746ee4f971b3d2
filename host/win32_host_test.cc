// What only the Win32 host does: names in the OEM code page, and a file
// name with a character beyond ASCII that the BBS's DOS programs wrote.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "host/dos_codes.h"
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

}  // namespace
}  // namespace kivran

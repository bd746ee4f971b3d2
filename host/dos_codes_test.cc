#include "host/dos_codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "host/win32_codes.h"
#include "testing/dos_code_printer.h"

namespace kivran {
namespace {

TEST(DosCodeFromErrnoTest, MapsEveryHostFailureOntoItsDosCode) {
  struct Case {
    int err;
    bool parent_missing;
    std::int16_t code;
  };
  const Case cases[] = {
      {0, false, 0},        {ENOENT, false, 2},       {ENOENT, true, 3},
      {ENOTDIR, false, 3},  {ENAMETOOLONG, false, 3}, {ELOOP, false, 3},
      {EMFILE, false, 4},   {ENFILE, false, 4},       {EACCES, false, 5},
      {EPERM, false, 5},    {EISDIR, false, 5},       {EWOULDBLOCK, false, 5},
      {EBADF, false, 103},  {ENOSPC, false, 101},     {EFBIG, false, 101},
      {EPIPE, false, 101},  {EROFS, false, 150},      {EIO, false, 162},
      {EINVAL, false, 162},
#ifdef EDQUOT
      {EDQUOT, false, 101},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.err << " parent missing "
                                    << c.parent_missing);
    EXPECT_DOS_EQ(c.code, DosCodeFromErrno(c.err, c.parent_missing));
  }
}

// The Windows table is plain numbers, so it is checked on every host.
TEST(DosCodeFromWindowsErrorTest, MapsEveryWindowsErrorOntoItsDosCode) {
  struct Case {
    std::uint32_t err;
    std::int16_t code;
    bool held;
  };
  const Case cases[] = {
      {0, 0, false},       // no error
      {2, 2, false},       // file not found
      {3, 3, false},       // path not found
      {15, 3, false},      // no such drive
      {53, 3, false},      // network path not found
      {67, 3, false},      // no such share
      {123, 3, false},     // bad name
      {161, 3, false},     // bad path name
      {206, 3, false},     // name too long
      {267, 3, false},     // a file where a directory is named
      {4, 4, false},       // too many open files
      {5, 5, false},       // access denied
      {32, 5, true},       // sharing violation
      {33, 5, true},       // lock violation
      {39, 101, false},    // disk full
      {112, 101, false},   // disk full
      {1295, 101, false},  // quota exceeded
      {223, 101, false},   // file too large
      {109, 101, false},   // pipe closed
      {232, 101, false},   // pipe being closed
      {19, 150, false},    // write-protected
      {21, 162, false},    // drive not ready
      {23, 162, false},    // CRC error
      {87, 162, false},    // invalid parameter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Windows error " << c.err);
    EXPECT_DOS_EQ(c.code, DosCodeFromWindowsError(c.err));
    EXPECT_EQ(WindowsErrorIsHeld(c.err), c.held);
  }
}

TEST(DosCodeTextTest, NamesEachCodeInWords) {
  struct Case {
    std::int16_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "no error"},
      {1, "invalid function"},
      {2, "file not found"},
      {3, "path not found"},
      {4, "too many open files"},
      {5, "access denied"},
      {8, "not enough memory"},
      {100, "file ends early"},
      {101, "disk full or write failed"},
      {103, "file not open"},
      {150, "write-protected"},
      {162, "hardware failure"},
      {203, "out of memory"},
      {7, "error 7"},
      {-9, "error -9"},
      {32767, "error 32767"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(DosCodeText(c.code), c.text);
  }
  // The text of a code without a name stays valid after others are made.
  std::string_view first = DosCodeText(1234);
  for (std::int16_t code = 1000; code < 1100; ++code) (void)DosCodeText(code);
  EXPECT_EQ(first, "error 1234");
}

TEST(DosCodeEqTest, AFailureNamesBothCodesInWords) {
  EXPECT_TRUE(DosCodeEq("a", "b", 5, 5));
  // The first two arguments are the expressions as text, then come the expected and the actual
  // value.
  testing::AssertionResult r = DosCodeEq("kDosOk", "f.OpenRead()", 0, 5);
  EXPECT_FALSE(r);
  EXPECT_STREQ(r.message(),
               "f.OpenRead() is 5 (access denied), expected kDosOk, 0 (no "
               "error)");
}

}  // namespace
}  // namespace kivran

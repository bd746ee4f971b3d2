#include "host/dos_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kivran {
namespace {

TEST(DosCodeFromErrnoTest, MapsEveryHostFailureOntoItsDosCode) {
  struct Case {
    int err;
    bool parent_missing;
    std::int16_t code;
  };
  const Case cases[] = {
      {0, false, 0},       {ENOENT, false, 2},       {ENOENT, true, 3},
      {ENOTDIR, false, 3}, {ENAMETOOLONG, false, 3}, {ELOOP, false, 3},
      {EMFILE, false, 4},  {ENFILE, false, 4},       {EACCES, false, 5},
      {EPERM, false, 5},   {EISDIR, false, 5},       {EWOULDBLOCK, false, 5},
      {EBADF, false, 103}, {ENOSPC, false, 101},     {EDQUOT, false, 101},
      {EFBIG, false, 101}, {EPIPE, false, 101},      {EROFS, false, 150},
      {EIO, false, 162},   {EINVAL, false, 162},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "errno " << c.err << " parent missing "
                                    << c.parent_missing);
    EXPECT_EQ(DosCodeFromErrno(c.err, c.parent_missing), c.code);
  }
}

}  // namespace
}  // namespace kivran

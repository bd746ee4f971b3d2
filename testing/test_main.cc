// The test binary's main: GoogleTest's, unless the binary is started as a
// lock holder (testing/lock_holder.h), a second process of the tests.
#include <gtest/gtest.h>

#include <cstring>

#include "testing/lock_holder.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kivran::kLockHolderFlag) == 0) {
    return kivran::RunLockHelper(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Running part of a test where file rights hold: as root, mode 000 denies
// nothing, so a test of "access denied" runs its body in a forked child that
// has given up root for the user and group 65534 (nobody, on Debian).
#ifndef KIVRAN_TESTING_UNPRIVILEGED_H_
#define KIVRAN_TESTING_UNPRIVILEGED_H_

#include <cstdint>
#include <functional>

namespace kivran {

inline constexpr std::uint32_t kNobodyUid = 65534;
inline constexpr std::uint32_t kNobodyGid = 65534;

// Runs `body` in a forked child and answers what it returned (0 to 254);
// 255 when the child could not give up root or ended otherwise. Run as
// another user than root, the child keeps that user. The child's GoogleTest
// assertions are not seen: `body` answers what the test checks. On Windows,
// where no process gives up rights this way, the test fails (such tests
// are left out there).
int RunUnprivileged(const std::function<int()>& body);

}  // namespace kivran

#endif  // KIVRAN_TESTING_UNPRIVILEGED_H_

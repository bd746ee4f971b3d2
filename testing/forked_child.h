// Runs part of a test in a forked child, for deaths that no handler sees
// (FakeHost::DieAtNth ends the child with _exit, as kill -9 would).
#ifndef KIVRAN_TESTING_FORKED_CHILD_H_
#define KIVRAN_TESTING_FORKED_CHILD_H_

#include <functional>

namespace kivran {

// Runs `body` in a forked child that ends with _exit(0) when `body`
// returns. Answers the child's exit code, or 128 + the signal that ended it.
// On Windows, which has no fork, the test fails (such tests are left out
// there).
int RunInForkedChild(const std::function<void()>& body);

}  // namespace kivran

#endif  // KIVRAN_TESTING_FORKED_CHILD_H_

// What the harness's own files share and the tests do not use.
#ifndef TESTS_HARNESS_INTERNAL_H
#define TESTS_HARNESS_INTERNAL_H

namespace harness::detail {

// Throws with the call's reason unless ok: a test's set-up that fails.
void check(bool ok, const char *what);
void make_pipe(int fds[2]);

} // namespace harness::detail

#endif

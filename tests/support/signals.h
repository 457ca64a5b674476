// SPDX-License-Identifier: Apache-2.0
// The signals that the tests expect a run to hold, listed on their own rather
// than taken from the program's set, so that a signal the program lets
// through fails the tests.
#ifndef KARNOVELT_TESTS_SUPPORT_SIGNALS_H
#define KARNOVELT_TESTS_SUPPORT_SIGNALS_H

#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

namespace test {

// terminating_signals returns every signal whose default action ends the
// process and that can be blocked: the classic ones, those a fault raises
// (which another process can send as well) and the real-time ones at both
// ends and between. |with_caught_by_sanitizer| adds SIGSEGV, SIGBUS and
// SIGFPE, which AddressSanitizer handles itself in a sanitized program.
inline std::vector<int> terminating_signals(bool with_caught_by_sanitizer) {
  std::vector<int> numbers = {SIGHUP,       SIGINT,
                              SIGQUIT,      SIGTERM,
                              SIGALRM,      SIGUSR1,
                              SIGUSR2,      SIGPIPE,
                              SIGXFSZ,      SIGVTALRM,
                              SIGPROF,      SIGXCPU,
                              SIGIO,        SIGPWR,
                              SIGSTKFLT,    SIGABRT,
                              SIGILL,       SIGTRAP,
                              SIGSYS,       SIGRTMIN,
                              SIGRTMIN + 1, (SIGRTMIN + SIGRTMAX) / 2,
                              SIGRTMAX};
  if (with_caught_by_sanitizer) {
    numbers.insert(numbers.end(), {SIGSEGV, SIGBUS, SIGFPE});
  }
  return numbers;
}

// Signals whose default action does not end the process: stopping,
// continuing, and those ignored by default.
inline const std::vector<int> kPassingSignals = {SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                                                 SIGTSTP, SIGTTIN, SIGTTOU};

// signal_name returns "SIGTERM", or "SIGRTMIN+n" for a real-time signal.
inline std::string signal_name(int number) {
  return number >= SIGRTMIN ? "SIGRTMIN+" + std::to_string(number - SIGRTMIN)
                            : "SIG" + std::string(sigabbrev_np(number));
}

}  // namespace test

#endif  // KARNOVELT_TESTS_SUPPORT_SIGNALS_H

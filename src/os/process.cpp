#include "os/process.h"

#include <string.h>
#include <unistd.h>

int executable_directory(char *out, size_t out_len) {
  if (out_len < 2) {
    return 0;
  }
  ssize_t n = readlink("/proc/self/exe", out, out_len - 1);
  // A result that fills the buffer may be a cut path.
  if (n < 1 || n >= static_cast<ssize_t>(out_len - 1)) {
    return 0;
  }
  out[n] = '\0';
  char *last_slash = strrchr(out, '/');
  if (last_slash == nullptr) {
    return 0;
  }
  last_slash[1] = '\0';
  return 1;
}

void termination_signals(sigset_t *out_set) {
  // Every signal there is, glibc's own internal ones aside, less those whose
  // default action does not end the process and the two that cannot be
  // blocked. A signal raised by a fault is delivered whatever the mask; one
  // sent by another process waits like the rest.
  constexpr int kPassing[] = {SIGCHLD, SIGCONT, SIGURG,  SIGWINCH, SIGTSTP,
                              SIGTTIN, SIGTTOU, SIGSTOP, SIGKILL};
  sigfillset(out_set);
  for (int number : kPassing) {
    sigdelset(out_set, number);
  }
}

int hold_signals(sigset_t *out_previous) {
  sigset_t held;
  termination_signals(&held);
  return sigprocmask(SIG_BLOCK, &held, out_previous) == 0 ? 1 : 0;
}

int restore_signals(const sigset_t *previous) {
  return sigprocmask(SIG_SETMASK, previous, nullptr) == 0 ? 1 : 0;
}

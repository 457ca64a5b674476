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
  sigemptyset(out_set);
  sigaddset(out_set, SIGINT);
  sigaddset(out_set, SIGTERM);
  sigaddset(out_set, SIGHUP);
  sigaddset(out_set, SIGQUIT);
}

int hold_signals(sigset_t *out_previous) {
  sigset_t held;
  termination_signals(&held);
  return sigprocmask(SIG_BLOCK, &held, out_previous) == 0 ? 1 : 0;
}

int restore_signals(const sigset_t *previous) {
  return sigprocmask(SIG_SETMASK, previous, nullptr) == 0 ? 1 : 0;
}

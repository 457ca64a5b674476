// SPDX-License-Identifier: Apache-2.0
#include "os/process.h"

#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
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

__attribute__((noinline)) int stack_room(size_t *out_room) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0) {
    return 0;
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    *out_room = SIZE_MAX;
    return 1;
  }
  // The executable's name is the first string the kernel copied to the new
  // stack: only the end marker lies above it in the stack's top page.
  uintptr_t name = getauxval(AT_EXECFN);
  uintptr_t page = getauxval(AT_PAGESZ);
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (name == 0 || page == 0 || (page & (page - 1)) != 0 || name < here) {
    return 0;
  }
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the vector holds the name's address as a number.
  uintptr_t end = name + strlen(reinterpret_cast<const char *>(name)) + 1 + sizeof(void *);
  uintptr_t top = (end + page - 1) & ~(page - 1);
  uintptr_t used = top - here;
  // The stack grows by whole pages, none past the limit.
  rlim_t usable = limit.rlim_cur & ~static_cast<rlim_t>(page - 1);
  *out_room = usable > used ? static_cast<size_t>(usable - used) : 0;
  return 1;
}

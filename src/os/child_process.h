// SPDX-License-Identifier: Apache-2.0
// Starting the converter and the reload command: a fixed environment, no
// held or ignored signal (but the C library's own two, which its
// posix_spawn leaves ignored), only the descriptors they are given.
#ifndef KARNOVELT_OS_CHILD_PROCESS_H
#define KARNOVELT_OS_CHILD_PROCESS_H

#include <stddef.h>

// The descriptor number a child gets the passed directory under.
constexpr int kPassedFd = 3;

struct ChildLaunch {
  const char *const *argv;  // argv[0] is the program's absolute path
  const char *const *envp;  // the whole environment
  int pass_fd = -1;         // given to the child as kPassedFd; -1: none
  // When set, standard input and output are /dev/null and standard error is
  // kept in |captured|; otherwise the child shares the three.
  char *captured = nullptr;
  size_t captured_len = 0;
};

// run_child starts |launch.argv| with an empty signal mask and every signal at
// its default action, and waits for it. With |launch.captured| it keeps what
// the child writes to standard error there, NUL-terminated and cut to fit.
// It allocates nothing. It returns 1 with the wait status in
// |*out_wait_status|, or 0 with errno set when the child could not be
// started.
int run_child(const ChildLaunch &launch, int *out_wait_status);

// describe_status writes how a child with |wait_status| ended ("exited with
// status 3", "was ended by SIGTERM") into |out| of |out_len| bytes.
void describe_status(int wait_status, char *out, size_t out_len);

// signal_name writes "SIGTERM" for SIGTERM, and so on, into |out| of
// |out_len| bytes.
void signal_name(int number, char *out, size_t out_len);

#endif  // KARNOVELT_OS_CHILD_PROCESS_H

// SPDX-License-Identifier: Apache-2.0
// Starting the converter and the reload command: a fixed environment, no
// held or ignored signal (but the C library's own two, which its
// posix_spawn leaves ignored), only the descriptors they are given; the
// reload bounded in time and in the output descriptors it can hold.
#ifndef KARNOVELT_OS_CHILD_PROCESS_H
#define KARNOVELT_OS_CHILD_PROCESS_H

#include <stddef.h>

// The descriptor numbers a child gets the passed descriptors under:
// kPassedFd, then the next ones in order.
constexpr int kPassedFd = 3;
constexpr int kMaxPassedFds = 2;

struct ChildLaunch {
  const char *const *argv;  // argv[0] is the program's absolute path
  const char *const *envp;  // the whole environment
  // Given to the child as kPassedFd, kPassedFd + 1; the first -1 ends them.
  int pass_fds[kMaxPassedFds] = {-1, -1};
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

// How a watched child's wait ended: |signal| is the termination signal that
// ended the wait (and the child's process group) before the child exited;
// |timed_out| tells that the time allowed passed first, and the group was
// killed; otherwise |wait_status| is the child's.
struct ChildEnd {
  int wait_status = 0;
  int signal = 0;
  bool timed_out = false;
};

// How long the output of a watched child that has exited is still copied,
// while something it started keeps the pipes open.
constexpr int kDrainMilliseconds = 200;

// run_watched_child starts |launch| as run_child does, in a process group of
// its own, with /dev/null as standard input and pipes of this process's as
// standard output and error, whose bytes it copies to its own standard
// output and error while it waits: until the child has exited, and then at
// most kDrainMilliseconds more while anything the child started holds them,
// before it closes them. The caller holds the termination signals
// (hold_signals): when one of them arrives before the child exits it is
// taken, its number stored in |out->signal|; when |timeout_seconds| pass
// first, |out->timed_out| is set. In either case the child's process group
// is killed and the child reaped. It returns 1 with |*out| filled, or 0 with
// errno set when the child could not be started or watched; a child that was
// started is then killed and reaped all the same.
int run_watched_child(const ChildLaunch &launch, unsigned timeout_seconds, ChildEnd *out);

// describe_status writes how a child with |wait_status| ended ("exited with
// status 3", "was ended by SIGTERM") into |out| of |out_len| bytes.
void describe_status(int wait_status, char *out, size_t out_len);

// signal_name writes "SIGTERM" for SIGTERM, and so on, into |out| of
// |out_len| bytes.
void signal_name(int number, char *out, size_t out_len);

#endif  // KARNOVELT_OS_CHILD_PROCESS_H

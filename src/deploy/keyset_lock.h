// SPDX-License-Identifier: Apache-2.0
// The lock that makes deployments of one keyset run one after the other: a
// file named after the keyset's path in a directory only root can reach, so
// that no other account can open it, let alone hold it.
#ifndef KARNOVELT_DEPLOY_KEYSET_LOCK_H
#define KARNOVELT_DEPLOY_KEYSET_LOCK_H

#include <stddef.h>

#include "os/fd.h"

// open_lock_directory makes the directory |path| (mode 0700) when it is
// missing, inside a parent that passes open_trusted, and opens it; the
// directory and every one above it must pass open_trusted, and it must be
// the effective user's with no access for group or others. It returns the
// descriptor, or -1 with one line in |err| of |err_len| bytes.
int open_lock_directory(const char *path, char *err, size_t err_len);

enum class LockStatus { locked, timed_out, signalled, failed };

struct KeysetLock {
  UniqueFd fd;     // the lock file, held while open
  int signal = 0;  // the termination signal that ended the wait, taken
};

// lock_keyset opens, or creates with mode 0600, the lock file of
// |keyset_path| in |lock_dir_fd|: "keyset-" and the SHA-256 of the path in
// hexadecimal digits, ".lock". It refuses one that is not a regular file of
// one link owned by the effective user with no access for group or others.
// It then waits for the lock at most |timeout| seconds, to the millisecond of
// the monotonic clock, and when it gives up says how long it waited. The caller holds the
// termination signals (hold_signals): one that arrives during the wait ends
// it at once and is taken, its number stored in |out->signal|. It returns
// locked with the lock file's descriptor in |out->fd| (closing it releases
// the lock), or another status with one line in |err|.
LockStatus lock_keyset(int lock_dir_fd, const char *keyset_path, unsigned timeout, KeysetLock *out,
                       char *err, size_t err_len);

#endif  // KARNOVELT_DEPLOY_KEYSET_LOCK_H

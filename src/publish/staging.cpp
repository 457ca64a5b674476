// SPDX-License-Identifier: Apache-2.0
#include "publish/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/files.h"
#include "os/process.h"
#include "publish/publication.h"

namespace {

constexpr char kStagingPrefix[] = ".karnovelt-";
constexpr int kStagingRandomBytes = 16;
static_assert(sizeof(kStagingPrefix) + size_t{2} * kStagingRandomBytes <= kPrivateNameSize);

// remove_left_by_create removes |name| in the pinned directory |dir_fd| when
// it is a regular file of the effective user's with one link.
void remove_left_by_create(int dir_fd, const char *name) {
  struct stat status;
  if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
      status.st_nlink == 1 && status.st_uid == geteuid()) {
    unlinkat(dir_fd, name, 0);
  }
}

}  // namespace

bool is_staging_name(const char *name) {
  return is_random_name(name, kStagingPrefix, kStagingRandomBytes);
}

void init_staging_directory(StagingDirectory *staging) {
  init_private_directory(&staging->directory);
  memset(staging->keyset_path, 0, sizeof(staging->keyset_path));
  staging->keyset_path_given = false;
  staging->keyset_made = false;
  staging->keyset_device = 0;
  staging->keyset_inode = 0;
  staging->destination_fd = -1;
  staging->signals_held = false;
  sigemptyset(&staging->signal_mask);
}

int make_staging_directory(const char *out_path, StagingDirectory *staging) {
  PrivateDirectory *directory = &staging->directory;
  if (random_name(kStagingPrefix, kStagingRandomBytes, directory->name, sizeof(directory->name)) !=
      1) {
    return 0;
  }
  staging->destination_fd = open_parent_directory(out_path);
  // The termination signals wait from here until the clean-up has removed
  // the directory.
  if (staging->destination_fd < 0 || hold_signals(&staging->signal_mask) != 1) {
    return 0;
  }
  staging->signals_held = true;
  // The toolkit takes a path: one through the pinned directory's
  // descriptor, once it is known to lead there.
  if (make_private_directory(staging->destination_fd, directory) != 1 ||
      descriptor_path(directory, kStagedKeysetName, staging->keyset_path,
                      sizeof(staging->keyset_path)) != 1) {
    return 0;
  }
  staging->keyset_path_given = true;
  return 1;
}

int take_staged_keyset(StagingDirectory *staging) {
  struct stat status;
  if (fstatat(staging->directory.fd, kStagedKeysetName, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode)) {
    return 0;
  }
  staging->keyset_made = true;
  staging->keyset_device = status.st_dev;
  staging->keyset_inode = status.st_ino;
  return fchmodat(staging->directory.fd, kStagedKeysetName, 0600, 0) == 0 ? 1 : 0;
}

int publish_keyset(const char *out_path, StagingDirectory *staging) {
  const char *out_name = last_component(out_path);
  int staging_fd = staging->directory.fd;
  // The file's data is on disk before it gets the output name. A hard link
  // never replaces a name: a file that appeared under the output path since
  // the start of the run stays as it is.
  struct stat staged;
  if (sync_file(staging_fd, kStagedKeysetName, &staged) != 1 ||
      link_without_replacing(staging_fd, kStagedKeysetName, &staged, staging->destination_fd,
                             out_name) != 1) {
    return 0;
  }
  // The new name is on disk before the success line; without that it is
  // taken back, if it still names the new file.
  if (fsync(staging->destination_fd) != 0) {
    remove_if_same(staging->destination_fd, out_name, staged.st_dev, staged.st_ino, 0);
    return 0;
  }
  // The published file keeps the output name as its only one.
  if (unlinkat(staging_fd, kStagedKeysetName, 0) == 0) {
    staging->keyset_made = false;
    staging->keyset_path_given = false;
  }
  return 1;
}

void release_staging_directory(StagingDirectory *staging) {
  // What the toolkit made is removed only while the name still refers to
  // it; after a failed create, only what such a create can have left. Anything
  // else stays, and the directory with it. A directory that was made but never
  // pinned may not be this run's any more, and is left alone; a pinned one is
  // removed only while its name still refers to it.
  if (staging->keyset_made) {
    remove_if_same(staging->directory.fd, kStagedKeysetName, staging->keyset_device,
                   staging->keyset_inode, 0);
    staging->keyset_made = false;
  } else if (staging->keyset_path_given) {
    remove_left_by_create(staging->directory.fd, kStagedKeysetName);
  }
  remove_private_directory(staging->destination_fd, &staging->directory);
  if (staging->destination_fd >= 0) {
    close(staging->destination_fd);
    staging->destination_fd = -1;
  }
  // A termination signal that arrived meanwhile ends the process here.
  if (staging->signals_held) {
    staging->signals_held = false;
    restore_signals(&staging->signal_mask);
  }
}

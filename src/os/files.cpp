#include "os/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace {

constexpr size_t kMaxRandomLen = 32;

// safe_entry tests the status of one resolved path component; |kind| names it
// in the message.
int safe_entry(const char *path, const struct stat &status, uid_t uid, char *err, size_t err_len) {
  if (status.st_uid != 0 && status.st_uid != uid) {
    snprintf(err, err_len, "%s: refused: owned by uid %u; it must be owned by root%s", path,
             static_cast<unsigned>(status.st_uid), uid == 0 ? "" : " or the running user");
    return 0;
  }
  bool sticky_directory = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_directory) {
    snprintf(err, err_len, "%s: refused: mode %04o lets group or others write it", path,
             static_cast<unsigned>(status.st_mode & 07777));
    return 0;
  }
  return 1;
}

}  // namespace

int random_name(const char *prefix, size_t random_len, char *out, size_t out_len) {
  unsigned char random[kMaxRandomLen];
  size_t prefix_len = strlen(prefix);
  if (random_len > sizeof(random) || prefix_len + 2 * random_len + 1 > out_len ||
      RAND_bytes(random, static_cast<int>(random_len)) != 1) {
    return 0;
  }
  memcpy(out, prefix, prefix_len + 1);
  char *cursor = out + prefix_len;
  for (size_t i = 0; i < random_len; i++) {
    static const char kDigits[] = "0123456789abcdef";
    *cursor++ = kDigits[random[i] >> 4];
    *cursor++ = kDigits[random[i] & 0x0f];
  }
  *cursor = '\0';
  return 1;
}

int open_regular(int dir_fd, const char *name, int flags, struct stat *out_status) {
  int fd = openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  *out_status = status;
  return fd;
}

int safe_path(const char *path, uid_t uid, char *err, size_t err_len) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) {
    snprintf(err, err_len, "%s: cannot be resolved (%s)", path, strerror(errno));
    return 0;
  }
  // From the resolved path itself up to "/", each component cut off in turn.
  for (;;) {
    struct stat status;
    if (lstat(resolved, &status) != 0) {
      snprintf(err, err_len, "%s: cannot be examined (%s)", resolved, strerror(errno));
      return 0;
    }
    if (safe_entry(resolved, status, uid, err, err_len) != 1) {
      return 0;
    }
    if (strcmp(resolved, "/") == 0) {
      return 1;
    }
    char *last_slash = strrchr(resolved, '/');
    if (last_slash == resolved) {
      last_slash[1] = '\0';
    } else {
      *last_slash = '\0';
    }
  }
}

// SPDX-License-Identifier: Apache-2.0
#include "keyset_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "profile.h"
#include "status.h"

namespace libcl {

int create_keyset_file(const char *path) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

int write_keyset_bytes(int fd, const Bytes &bytes) {
  if (!bytes.ok()) {
    return 0;
  }
  const unsigned char *cursor = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = write(fd, cursor, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return 0;
    }
    cursor += written;
    left -= static_cast<size_t>(written);
  }
  return 1;
}

int finish_keyset_file(int fd, int written) {
  int ok = written;
  if (ok == 1 && profile_sync_files() && fsync(fd) != 0) {
    ok = 0;
  }
  if (close(fd) != 0) {
    ok = 0;
  }
  return ok;
}

int read_keyset_file(const char *path, Bytes *out) {
  // Opening a FIFO without a writer would wait for one, and opening a device
  // can act on it: the open does not wait, and what it opened is tested
  // before anything is read.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return kStatusIo;
  }
  struct stat status;
  int flags = -1;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
      static_cast<unsigned long long>(status.st_size) > kMaxKeysetFileSize ||
      (flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return kStatusIo;
  }
  // One byte more than the size, to notice a file that grew since fstat.
  if (!out->resize(static_cast<size_t>(status.st_size) + 1)) {
    close(fd);
    return kStatusNoMemory;
  }
  size_t filled = 0;
  int ok = 1;
  while (filled < out->size()) {
    ssize_t got = read(fd, out->data() + filled, out->size() - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      ok = 0;
      break;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<size_t>(got);
  }
  close(fd);
  if (ok != 1 || filled != static_cast<size_t>(status.st_size)) {
    wipe(out);
    return kStatusIo;
  }
  out->resize(filled);
  return CRYPT_OK;
}

}  // namespace libcl

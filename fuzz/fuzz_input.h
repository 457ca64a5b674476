// SPDX-License-Identifier: Apache-2.0
// Hands fuzz input to code that reads a named file: the bytes go into an
// anonymous owner-only file, named through /proc/self/fd.
#ifndef KARNOVELT_FUZZ_FUZZ_INPUT_H
#define KARNOVELT_FUZZ_FUZZ_INPUT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

class FuzzFile {
 public:
  FuzzFile(const uint8_t *data, size_t size) {
    fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0 || fchmod(fd_, 0600) != 0) {
      abort();
    }
    for (size_t done = 0; done < size;) {
      ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) {
        abort();
      }
      done += static_cast<size_t>(n);
    }
    snprintf(path_, sizeof(path_), "/proc/self/fd/%d", fd_);
  }
  ~FuzzFile() { close(fd_); }
  FuzzFile(const FuzzFile &) = delete;
  FuzzFile &operator=(const FuzzFile &) = delete;

  const char *path() const { return path_; }

 private:
  int fd_;
  char path_[64];
};

#endif  // KARNOVELT_FUZZ_FUZZ_INPUT_H

// SPDX-License-Identifier: Apache-2.0
#include "input/input_file.h"

#include <fcntl.h>
#include <unistd.h>

int open_input(const char *path) {
  return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

FILE *input_stream(int fd, unsigned char *buffer, size_t buffer_len) {
  // Of the status flags that F_SETFL changes, open_input set only O_NONBLOCK.
  if (fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE *stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  if (buffer != nullptr) {
    setvbuf(stream, reinterpret_cast<char *>(buffer), _IOFBF, buffer_len);
  }
  return stream;
}

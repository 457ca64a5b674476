// SPDX-License-Identifier: Apache-2.0
#include "input/input_file.h"

#include <fcntl.h>
#include <unistd.h>

UniqueFd open_input(const char *path) {
  return UniqueFd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

FILE *input_stream(UniqueFd fd, unsigned char *buffer, size_t buffer_len) {
  // Of the status flags that F_SETFL changes, open_input set only O_NONBLOCK.
  if (fcntl(fd.get(), F_SETFL, 0) != 0) {
    return nullptr;
  }
  FILE *stream = fdopen(fd.get(), "rb");
  if (stream == nullptr) {
    return nullptr;
  }
  fd.release();  // the stream's now
  if (buffer != nullptr) {
    setvbuf(stream, reinterpret_cast<char *>(buffer), _IOFBF, buffer_len);
  }
  return stream;
}

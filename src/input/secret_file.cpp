// SPDX-License-Identifier: Apache-2.0
#include "input/secret_file.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <openssl/crypto.h>

#include "input/input_file.h"
#include "os/openssl_holders.h"

int password_file(const char *path, SecretBuffer *buffer) {
  UniqueFd fd = open_input(path);
  if (!fd.valid()) {
    return 0;
  }
  // Every test applies to the open file, never to the path again.
  struct stat status;
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_size > static_cast<off_t>(kMaxPasswordLen) || (status.st_mode & 077) != 0) {
    return 0;
  }
  // The stream reads through a buffer of ours, so that no copy of the
  // password stays behind in freed memory.
  unsigned char stream_buffer[4096];
  ossl::UniquePtr<FILE> file(input_stream(std::move(fd), stream_buffer, sizeof(stream_buffer)));
  if (file == nullptr) {
    return 0;
  }
  size_t n = fread(buffer->bytes, 1, kMaxPasswordLen, file.get());
  bool read_error = ferror(file.get()) != 0;
  // Closed before the buffer it read through is wiped.
  file.reset();
  OPENSSL_cleanse(stream_buffer, sizeof(stream_buffer));
  if (read_error || memchr(buffer->bytes, '\0', n) != nullptr) {
    return 0;
  }
  while (n > 0 && (buffer->bytes[n - 1] == '\n' || buffer->bytes[n - 1] == '\r')) {
    n--;
  }
  if (n == 0 || memchr(buffer->bytes, '\n', n) != nullptr ||
      memchr(buffer->bytes, '\r', n) != nullptr) {
    return 0;
  }
  buffer->bytes[n] = '\0';
  return 1;
}

extern "C" int pem_password(char *buf, int size, int /*rwflag*/, void *user_data) {
  if (user_data == nullptr) {
    return 0;
  }
  const char *passphrase = static_cast<const char *>(user_data);
  size_t len = strlen(passphrase);
  if (len == 0 || size < 0 || len >= static_cast<size_t>(size)) {
    return 0;
  }
  // The decoder takes the length returned, not a terminator.
  memcpy(buf, passphrase, len);  // NOLINT(bugprone-not-null-terminated-result)
  return static_cast<int>(len);
}

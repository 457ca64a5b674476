// SPDX-License-Identifier: Apache-2.0
// password_file on arbitrary file contents: an accepted password is exactly
// the file's first line without its line ends, 1 to 256 bytes with no NUL, CR
// or LF; everything else is refused.
#include <string.h>

#include <string>

#include "fuzz_input.h"
#include "input/secret_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzFile file(data, size);
  SecretBuffer buffer;
  memset(buffer.bytes, 0, sizeof(buffer.bytes));
  int accepted = password_file(file.path(), &buffer);

  std::string content(reinterpret_cast<const char *>(data), size);
  size_t end = content.size();
  while (end > 0 && (content[end - 1] == '\n' || content[end - 1] == '\r')) {
    end--;
  }
  std::string line = content.substr(0, end);
  bool acceptable = size <= 256 && !line.empty() &&
                    line.find_first_of(std::string("\0\r\n", 3)) == std::string::npos &&
                    content.find('\0') == std::string::npos;
  if (accepted != (acceptable ? 1 : 0)) {
    abort();
  }
  if (accepted == 1 &&
      (memcmp(buffer.bytes, line.data(), line.size()) != 0 || buffer.bytes[line.size()] != '\0')) {
    abort();
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
#include "records/unrecorded.h"

#include <sys/types.h>
#include <sys/xattr.h>

#include "os/digest.h"
#include "records/record.h"

namespace {

// The longest mark written and read: the time, the digest and a line.
constexpr size_t kMaxMarkLen = 1024;

}  // namespace

int mark_unrecorded(int fd, const UnrecordedMark &mark) {
  std::string value = mark.time + " " + mark.keyset_sha256 + " " + mark.why;
  if (value.size() > kMaxMarkLen) {
    value.resize(kMaxMarkLen);
  }
  return fsetxattr(fd, kUnrecordedAttribute, value.data(), value.size(), 0) == 0 ? 1 : 0;
}

int read_unrecorded(int fd, UnrecordedMark *out) {
  char value[kMaxMarkLen];
  ssize_t len = fgetxattr(fd, kUnrecordedAttribute, value, sizeof(value));
  if (len <= 0) {
    return 0;
  }
  std::string text(value, static_cast<size_t>(len));
  size_t time_end = kTimeTextSize - 1;
  size_t sha_end = time_end + 1 + kSha256HexSize - 1;
  time_t ignored = 0;
  if (text.size() <= sha_end || text[time_end] != ' ' || text[sha_end] != ' ' ||
      parse_time(text.substr(0, time_end), &ignored) != 1) {
    return 0;
  }
  out->time = text.substr(0, time_end);
  out->keyset_sha256 = text.substr(time_end + 1, kSha256HexSize - 1);
  out->why = text.substr(sha_end + 1);
  return 1;
}

// SPDX-License-Identifier: Apache-2.0
#include "records/unrecorded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/digest.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/read_file.h"
#include "publish/replace.h"
#include "records/record.h"

namespace {

// The longest mark written and read: the time, the digest and a line.
constexpr size_t kMaxMarkLen = 1024;

// For a keyset "a.p15" this gives ".a.p15.unrecorded". Writing, reading and clearing all take the
// name from here, so they agree on it.
std::string mark_name(const char *keyset_name) {
  return std::string(".") + keyset_name + ".unrecorded";
}

}  // namespace

int mark_unrecorded(int dir_fd, const char *keyset_name, const UnrecordedMark &mark, char *err,
                    size_t err_len) {
  std::string text = mark.time + " " + mark.keyset_sha256 + " " + mark.why;
  for (char &c : text) {
    // A newline in WHY would break the one-line form. The cast keeps bytes from 0x80 up, which a
    // signed char would make negative and so turn into spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  // One byte is left for the newline, so the longest mark is exactly the 1024 bytes
  // read_unrecorded accepts. The cut falls at the end, on WHY.
  if (text.size() > kMaxMarkLen - 1) {
    text.resize(kMaxMarkLen - 1);
  }
  return replace_file(dir_fd, mark_name(keyset_name).c_str(), text + "\n", 0644, err, err_len);
}

int read_unrecorded(int dir_fd, const char *keyset_name, UnrecordedMark *out) {
  struct stat status;
  UniqueFd fd(open_regular(dir_fd, mark_name(keyset_name).c_str(), O_RDONLY, &status));
  std::string text;
  // A mark without its final newline is taken as incomplete and ignored.
  if (!fd.valid() || !owned_alone(status, geteuid()) ||
      read_all(fd.get(), kMaxMarkLen, &text) != 1 || text.empty() || text.back() != '\n') {
    return 0;
  }
  text.pop_back();
  // Both sizes count a terminating NUL, hence each minus one. The time fills the bytes before
  // time_end and the digest those between the two spaces.
  size_t time_end = kTimeTextSize - 1;
  size_t sha_end = time_end + 1 + kSha256HexSize - 1;
  time_t ignored = 0;
  // The length test comes first, so that both indexes are in range. An empty WHY still passes, the
  // text then ending at the second space.
  if (text.size() <= sha_end || text[time_end] != ' ' || text[sha_end] != ' ' ||
      parse_time(text.substr(0, time_end), &ignored) != 1) {
    return 0;
  }
  out->time = text.substr(0, time_end);
  out->keyset_sha256 = text.substr(time_end + 1, kSha256HexSize - 1);
  out->why = text.substr(sha_end + 1);
  return 1;
}

void clear_unrecorded(int dir_fd, const char *keyset_name) {
  (void)unlinkat(dir_fd, mark_name(keyset_name).c_str(), 0);
}

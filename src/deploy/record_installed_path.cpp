// SPDX-License-Identifier: Apache-2.0
// record_installed_path PROGRAM PATH: the install step's tool. It writes PATH
// into the one installed-path record of the installed deploy program
// PROGRAM, in place, and exits 0; or says why not and exits 1.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deploy/installed_path.h"

namespace {

int fail(const char *program, const char *why) {
  fprintf(stderr, "record_installed_path: %s: %s\n", program, why);
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: record_installed_path PROGRAM PATH\n");
    return 1;
  }
  const char *program = argv[1];
  std::string path = argv[2];
  if (path.empty() || path[0] != '/' || path.size() >= kInstalledRecordSize - kInstalledMarkerLen) {
    return fail(program, "the path must be absolute and shorter than the record");
  }
  int fd = open(program, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail(program, "cannot be opened as a regular file");
  }
  std::vector<char> bytes(static_cast<size_t>(status.st_size));
  if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return fail(program, "cannot be read");
  }
  const std::string marker = KARNOVELT_INSTALLED_MARKER;
  std::string content(bytes.begin(), bytes.end());
  size_t at = content.find(marker);
  if (at == std::string::npos || content.find(marker, at + 1) != std::string::npos ||
      at + kInstalledRecordSize > content.size()) {
    close(fd);
    return fail(program, "holds no single installed-path record");
  }
  std::vector<char> record(kInstalledRecordSize - kInstalledMarkerLen, '\0');
  memcpy(record.data(), path.data(), path.size());
  bool written =
      pwrite(fd, record.data(), record.size(), static_cast<off_t>(at + kInstalledMarkerLen)) ==
      static_cast<ssize_t>(record.size());
  if (close(fd) != 0 || !written) {
    return fail(program, "cannot be written");
  }
  return 0;
}

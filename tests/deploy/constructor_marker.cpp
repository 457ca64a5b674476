// SPDX-License-Identifier: Apache-2.0
// A shared library that, once loaded, leaves a file named "constructor-ran"
// beside itself: proof that a process ran code from it.
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void leave_mark() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&leave_mark), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  std::string path = info.dli_fname;
  path = path.substr(0, path.rfind('/') + 1) + "constructor-ran";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    close(fd);
  }
}

}  // namespace

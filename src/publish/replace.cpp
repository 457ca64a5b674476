// SPDX-License-Identifier: Apache-2.0
#include "publish/replace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/fd.h"
#include "os/files.h"

namespace {

// Writes from where the last write stopped until nothing is left: if 4 of 10 bytes are taken, the
// next call offers the 6 from offset 4. An interrupted write is retried, and empty content
// succeeds without a write.
int write_all(int fd, const std::string &content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  return 1;
}

// fill_fresh writes |content| into the fresh file |fd| and gives it |mode|,
// then syncs it. It returns 0 with errno set and the step's name in |*out_step|.
int fill_fresh(int fd, const std::string &content, mode_t mode, const char **out_step) {
  // The mode is set outright: the process's umask must not narrow it.
  *out_step = "cannot set the mode of";
  if (fchmod(fd, mode) != 0) {
    return 0;
  }
  *out_step = "cannot write";
  if (write_all(fd, content) != 1) {
    return 0;
  }
  *out_step = "cannot sync";
  // The sync comes last so that it covers both mode and content, and before replace_file renames,
  // so that a crash cannot leave the name on a file whose data never reached the disk.
  return fsync(fd) == 0 ? 1 : 0;
}

}  // namespace

// Fills a fresh file beside the target and renames it over the name, so whoever opens the name
// gets the old file or the new one whole. Both names are in one directory, as a rename cannot
// cross file systems.
int replace_file(int dir_fd, const char *name, const std::string &content, mode_t mode, char *err,
                 size_t err_len) {
  char prefix[NAME_MAX + 1];
  char fresh[NAME_MAX + 1];
  int prefix_len = snprintf(prefix, sizeof(prefix), ".%s.", name);
  // Room for 16 more characters is kept after the prefix. With a NAME_MAX of 255, a name of 237
  // bytes makes a prefix of 239 and passes, while 238 is refused. The test also catches a prefix
  // that snprintf cut short, since it returns the full length.
  if (prefix_len < 0 || static_cast<size_t>(prefix_len) + 16 >= sizeof(prefix) ||
      random_name(prefix, 8, fresh, sizeof(fresh)) != 1) {
    snprintf(err, err_len, "%s: no fresh name can be made beside it", name);
    return 0;
  }
  // O_EXCL makes an existing name fail, even a link, so no other file is written to. The file
  // stays private to its owner until fill_fresh sets the mode.
  int fd = openat(dir_fd, fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    snprintf(err, err_len, "%s: cannot create %s (%s)", name, fresh, strerror(errno));
    return 0;
  }
  const char *step = nullptr;
  int filled = fill_fresh(fd, content, mode, &step);
  // Saved at once, because close may overwrite the errno of the step that failed.
  int error = errno;
  // A close that fails after a successful fsync loses nothing.
  close(fd);
  if (filled != 1 || renameat(dir_fd, fresh, dir_fd, name) != 0) {
    if (filled == 1) {
      // Here the rename failed, so its errno replaces the saved one before unlinkat can change it.
      error = errno;
      step = "cannot rename over";
    }
    unlinkat(dir_fd, fresh, 0);
    snprintf(err, err_len, "%s: %s it (%s)", name, step, strerror(error));
    return 0;
  }
  // The new name is an entry of the directory, so it needs a sync of its own. A failure here
  // returns 0 although the new content is already in place.
  if (fsync(dir_fd) != 0) {
    snprintf(err, err_len, "%s: replaced, but its directory cannot be synced (%s)", name,
             strerror(errno));
    return 0;
  }
  return 1;
}

int replace_file_at(const char *path, const std::string &content, mode_t mode, char *err,
                    size_t err_len) {
  std::string directory = path;
  size_t slash = directory.rfind('/');
  // The leading slash is tested first, which also guarantees that rfind found one. A path such as
  // "/etc/" names no file and is refused.
  if (path[0] != '/' || slash + 1 == directory.size()) {
    snprintf(err, err_len, "%s: refused: not the absolute path of a file", path);
    return 0;
  }
  // The name is taken before the directory is cut: "/etc/a.conf" gives "a.conf" and "/etc", and
  // "/a.conf" keeps "/" as its directory.
  std::string name = directory.substr(slash + 1);
  directory = slash == 0 ? "/" : directory.substr(0, slash);
  UniqueFd dir_fd(open_trusted_directory(directory.c_str(), geteuid(), err, err_len));
  if (!dir_fd.valid()) {
    return 0;
  }
  char why[512];
  int replaced = replace_file(dir_fd.get(), name.c_str(), content, mode, why, sizeof(why));
  if (replaced != 1) {
    snprintf(err, err_len, "%s/%s", directory.c_str(), why);
  }
  return replaced;
}

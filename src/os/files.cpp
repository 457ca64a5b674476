// SPDX-License-Identifier: Apache-2.0
#include "os/files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include <openssl/rand.h>

#include "os/fd.h"

namespace {

constexpr size_t kMaxRandomLen = 32;

// safe_entry tests the status of one resolved path component, which |path|
// names in the message.
int safe_entry(const char *path, const struct stat &status, uid_t uid, char *err, size_t err_len) {
  if (status.st_uid != 0 && status.st_uid != uid) {
    snprintf(err, err_len, "%s: refused: owned by uid %u; it must be owned by root%s", path,
             static_cast<unsigned>(status.st_uid), uid == 0 ? "" : " or the running user");
    return 0;
  }
  // A link's own mode bits mean nothing; its owner is what counts.
  bool sticky_directory = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_directory &&
      !S_ISLNK(status.st_mode)) {
    snprintf(err, err_len, "%s: refused: mode %04o lets group or others write it", path,
             static_cast<unsigned>(status.st_mode & 07777));
    return 0;
  }
  return 1;
}

// only_owner_writes returns true when |status| is |uid|'s and neither group
// nor others may write it.
bool only_owner_writes(const struct stat &status, uid_t uid) {
  return status.st_uid == uid && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

constexpr int kMaxLinks = 40;

// TrustedWalk is open_trusted's state: the components still to resolve, the
// descriptor and physical path of the directory reached, and the links
// followed so far.
struct TrustedWalk {
  char rest[2 * PATH_MAX];
  size_t rest_pos = 0;
  UniqueFd current;
  char walked[PATH_MAX];
  int links = 0;
};

// open_root points |walk| at "/", checked.
int open_root(TrustedWalk *walk, uid_t uid, char *err, size_t err_len) {
  walk->current.reset();
  snprintf(walk->walked, sizeof(walk->walked), "/");
  walk->current.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (!walk->current.valid() || fstat(walk->current.get(), &status) != 0) {
    snprintf(err, err_len, "/: cannot be examined (%s)", strerror(errno));
    return 0;
  }
  return safe_entry("/", status, uid, err, err_len);
}

// next_component copies the component of |text| that follows |*pos| into
// |name| and moves |*pos| past it. It returns 1, 0 at the end of the text, or
// -1 for a component longer than a name can be.
int next_component(const char *text, size_t *pos, char (&name)[NAME_MAX + 1]) {
  *pos += strspn(text + *pos, "/");
  const char *start = text + *pos;
  size_t len = strcspn(start, "/");
  if (len == 0) {
    return 0;
  }
  if (len > NAME_MAX) {
    return -1;
  }
  memcpy(name, start, len);
  name[len] = '\0';
  *pos += len;
  return 1;
}

// more_components reports whether a component follows in |walk->rest|.
bool more_components(const TrustedWalk &walk) {
  return walk.rest[walk.rest_pos + strspn(walk.rest + walk.rest_pos, "/")] != '\0';
}

// follow_link puts the target of the link |fd| in front of what is left to
// resolve, starting again at "/" for an absolute target.
int follow_link(TrustedWalk *walk, int fd, const char *child, uid_t uid, char *err,
                size_t err_len) {
  char target[PATH_MAX];
  ssize_t n = readlinkat(fd, "", target, sizeof(target));
  if (++walk->links > kMaxLinks || n <= 0 || n >= static_cast<ssize_t>(sizeof(target))) {
    snprintf(err, err_len, "%s: refused: a link that cannot be followed", child);
    return 0;
  }
  target[n] = '\0';
  char rest[sizeof(walk->rest)];
  int len = snprintf(rest, sizeof(rest), "%s/%s", target, walk->rest + walk->rest_pos);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(rest)) {
    snprintf(err, err_len, "%s: refused: the path grows too long", child);
    return 0;
  }
  memcpy(walk->rest, rest, static_cast<size_t>(len) + 1);
  walk->rest_pos = 0;
  return target[0] == '/' ? open_root(walk, uid, err, err_len) : 1;
}

// step resolves |name| in the directory reached: a directory or, last, any
// object becomes the directory reached; a link is followed.
int step(TrustedWalk *walk, const char *name, uid_t uid, char *err, size_t err_len) {
  char child[PATH_MAX];
  bool root = strcmp(walk->walked, "/") == 0;
  int len = snprintf(child, sizeof(child), "%s%s%s", walk->walked, root ? "" : "/", name);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(child)) {
    snprintf(err, err_len, "%s: refused: the path is too long", walk->walked);
    return 0;
  }
  if (strcmp(name, "..") == 0) {
    // The physical parent, which the walk has passed through on its way down.
    snprintf(child, sizeof(child), "%s", walk->walked);
    char *last_slash = strrchr(child, '/');
    last_slash[last_slash == child ? 1 : 0] = '\0';
    len = static_cast<int>(strlen(child));
  }
  UniqueFd fd(openat(walk->current.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0) {
    snprintf(err, err_len, "%s: cannot be opened (%s)", child, strerror(errno));
    return 0;
  }
  if (safe_entry(child, status, uid, err, err_len) != 1) {
    return 0;
  }
  if (S_ISLNK(status.st_mode)) {
    return follow_link(walk, fd.get(), child, uid, err, err_len);
  }
  if (!S_ISDIR(status.st_mode) && more_components(*walk)) {
    snprintf(err, err_len, "%s: refused: not a directory", child);
    return 0;
  }
  walk->current = std::move(fd);
  memcpy(walk->walked, child, static_cast<size_t>(len) + 1);
  return 1;
}

// keep_regular returns |fd|'s descriptor when fstat shows a regular file,
// stored in |*out_status|; else it closes it and returns -1 with errno set
// (EINVAL for an object that is not a regular file). A descriptor that is not
// valid is passed on as -1.
int keep_regular(UniqueFd fd, struct stat *out_status) {
  if (!fd.valid()) {
    return -1;
  }
  struct stat status;
  int error = fstat(fd.get(), &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    fd.reset();
    errno = error;
    return -1;
  }
  *out_status = status;
  return fd.release();
}

}  // namespace

int random_name(const char *prefix, size_t random_len, char *out, size_t out_len) {
  unsigned char random[kMaxRandomLen];
  size_t prefix_len = strlen(prefix);
  if (random_len > sizeof(random) || prefix_len + 2 * random_len + 1 > out_len ||
      RAND_bytes(random, static_cast<int>(random_len)) != 1) {
    return 0;
  }
  memcpy(out, prefix, prefix_len + 1);
  char *cursor = out + prefix_len;
  for (size_t i = 0; i < random_len; i++) {
    static const char kDigits[] = "0123456789abcdef";
    *cursor++ = kDigits[random[i] >> 4];
    *cursor++ = kDigits[random[i] & 0x0f];
  }
  *cursor = '\0';
  return 1;
}

bool is_random_name(const char *name, const char *prefix, size_t random_len) {
  size_t prefix_len = strlen(prefix);
  if (strncmp(name, prefix, prefix_len) != 0 || strlen(name) != prefix_len + 2 * random_len) {
    return false;
  }
  return strspn(name + prefix_len, "0123456789abcdef") == 2 * random_len;
}

int open_regular(int dir_fd, const char *name, int flags, struct stat *out_status) {
  return keep_regular(
      UniqueFd(openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)),
      out_status);
}

int open_trusted(const char *path, uid_t uid, char *err, size_t err_len) {
  TrustedWalk walk;
  size_t len = strlen(path);
  if (path[0] != '/' || len >= sizeof(walk.rest)) {
    snprintf(err, err_len, "%s: refused: not an absolute path of a usable length", path);
    return -1;
  }
  memcpy(walk.rest, path, len + 1);
  int ok = open_root(&walk, uid, err, err_len);
  char name[NAME_MAX + 1];
  int more = 0;
  while (ok == 1 && (more = next_component(walk.rest, &walk.rest_pos, name)) == 1) {
    if (strcmp(name, ".") != 0) {
      ok = step(&walk, name, uid, err, err_len);
    }
  }
  if (ok == 1 && more < 0) {
    snprintf(err, err_len, "%s: refused: a name longer than %d bytes", path, NAME_MAX);
    ok = 0;
  }
  return ok == 1 ? walk.current.release() : -1;
}

int open_trusted_directory(const char *path, uid_t uid, char *err, size_t err_len) {
  UniqueFd path_fd(open_trusted(path, uid, err, err_len));
  if (!path_fd.valid()) {
    return -1;
  }
  int fd = openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    snprintf(err, err_len, "%s: cannot be opened as a directory (%s)", path, strerror(errno));
  }
  return fd;
}

int open_trusted_regular(const char *path, uid_t uid, char *err, size_t err_len) {
  UniqueFd fd(open_trusted(path, uid, err, err_len));
  struct stat status;
  if (fd.valid() && (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
    snprintf(err, err_len, "%s: refused: not a regular file", path);
    fd.reset();
  }
  return fd.release();
}

int make_missing_directories(const char *path, mode_t mode, uid_t uid, char *err, size_t err_len) {
  char existing[PATH_MAX];
  size_t kept = strlen(path);
  if (path[0] != '/' || kept >= sizeof(existing)) {
    snprintf(err, err_len, "%s: refused: not an absolute path of a usable length", path);
    return 0;
  }
  memcpy(existing, path, kept + 1);
  // Cut back a component at a time to the deepest directory there is; the
  // components cut off are the ones to make.
  struct stat status;
  while (kept > 1 && lstat(existing, &status) != 0 && errno == ENOENT) {
    while (kept > 1 && existing[kept - 1] == '/') {
      kept--;
    }
    while (kept > 1 && existing[kept - 1] != '/') {
      kept--;
    }
    while (kept > 1 && existing[kept - 1] == '/') {
      kept--;
    }
    existing[kept] = '\0';
  }
  char name[NAME_MAX + 1];
  size_t pos = kept;
  int more = 0;
  while ((more = next_component(path, &pos, name)) == 1) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      snprintf(err, err_len, "%s: refused: a directory to make is named '%s'", path, name);
      return 0;
    }
  }
  if (more < 0) {
    snprintf(err, err_len, "%s: refused: a name longer than %d bytes", path, NAME_MAX);
    return 0;
  }
  if (pos == kept) {
    return 1;  // nothing is missing
  }
  UniqueFd dir(open_trusted_directory(existing, uid, err, err_len));
  for (pos = kept; dir.valid() && next_component(path, &pos, name) == 1;) {
    bool made = mkdirat(dir.get(), name, mode) == 0;
    if (!made && errno != EEXIST) {
      snprintf(err, err_len, "%.*s: cannot be made (%s)", static_cast<int>(pos), path,
               strerror(errno));
      return 0;
    }
    dir.reset(openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask must not narrow the mode asked for.
    if (!dir.valid() || (made && fchmod(dir.get(), mode) != 0)) {
      snprintf(err, err_len, "%.*s: cannot be made (%s)", static_cast<int>(pos), path,
               strerror(errno));
      return 0;
    }
  }
  return dir.valid() ? 1 : 0;
}

bool owned_alone(const struct stat &status, uid_t uid) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && only_owner_writes(status, uid);
}

bool owned_alone_directory(const struct stat &status, uid_t uid) {
  return S_ISDIR(status.st_mode) && only_owner_writes(status, uid);
}

int open_regular_path(const char *path, int flags, struct stat *out_status) {
  return keep_regular(UniqueFd(open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), out_status);
}

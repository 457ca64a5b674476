// SPDX-License-Identifier: Apache-2.0
#include "records/state_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "os/fd.h"
#include "os/files.h"
#include "os/read_file.h"
#include "publish/replace.h"

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kRecordMode = 0644;

// make_missing makes the directories of |path| that do not exist, mode 0755,
// each inside the one above it once that one has passed open_trusted, so
// that nothing is made where another account could steer the path.
int make_missing(const std::string &path, char *err, size_t err_len) {
  std::vector<std::string> missing;
  std::string existing = path;
  struct stat status;
  while (lstat(existing.c_str(), &status) != 0 && errno == ENOENT) {
    size_t end = existing.find_last_not_of('/');
    size_t slash = existing.find_last_of('/', end);
    std::string name = existing.substr(slash + 1, end - slash);
    if (name == "." || name == "..") {
      snprintf(err, err_len, "%s: refused: a directory to make is named '%s'", path.c_str(),
               name.c_str());
      return 0;
    }
    missing.push_back(name);
    size_t kept = existing.find_last_not_of('/', slash);
    existing = kept == std::string::npos ? "/" : existing.substr(0, kept + 1);
  }
  if (missing.empty()) {
    return 1;
  }
  UniqueFd dir(open_trusted_directory(existing.c_str(), geteuid(), err, err_len));
  for (auto name = missing.rbegin(); dir.valid() && name != missing.rend(); ++name) {
    existing += (existing == "/" ? "" : "/") + *name;
    bool made = mkdirat(dir.get(), name->c_str(), kDirectoryMode) == 0;
    if (!made && errno != EEXIST) {
      snprintf(err, err_len, "%s: cannot be made (%s)", existing.c_str(), strerror(errno));
      return 0;
    }
    dir.reset(openat(dir.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask must not narrow what the monitor reads.
    if (!dir.valid() || (made && fchmod(dir.get(), kDirectoryMode) != 0)) {
      snprintf(err, err_len, "%s: cannot be made (%s)", existing.c_str(), strerror(errno));
      return 0;
    }
  }
  return dir.valid() ? 1 : 0;
}

// check_directory tests the open directory |fd| that |path| names: a
// directory of the effective user that neither group nor others may write.
int check_directory(int fd, const char *path, char *err, size_t err_len) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
    snprintf(err, err_len, "%s: not a directory", path);
    return 0;
  }
  if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    snprintf(err, err_len, "%s: refused: it must be owned by uid %u and writable by no other", path,
             static_cast<unsigned>(geteuid()));
    return 0;
  }
  return 1;
}

// open_subdirectory opens |name| in |dir_fd| without following a link,
// making it first with |create|.
FileStatus open_subdirectory(int dir_fd, const std::string &name, bool create, UniqueFd *out_fd,
                             char *err, size_t err_len) {
  if (create && mkdirat(dir_fd, name.c_str(), kDirectoryMode) == 0 &&
      fchmodat(dir_fd, name.c_str(), kDirectoryMode, 0) != 0) {
    snprintf(err, err_len, "%s: cannot set its mode (%s)", name.c_str(), strerror(errno));
    return FileStatus::refused;
  }
  UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    snprintf(err, err_len, "%s: cannot be opened (%s)", name.c_str(), strerror(errno));
    return errno == ENOENT && !create ? FileStatus::missing : FileStatus::refused;
  }
  if (check_directory(fd.get(), name.c_str(), err, err_len) != 1) {
    return FileStatus::refused;
  }
  *out_fd = std::move(fd);
  return FileStatus::ok;
}

// RecordPlace is where a record lives: its file name in the state directory,
// or in NAME.d, which |sub_fd| then holds.
struct RecordPlace {
  UniqueFd sub_fd;
  std::string file;

  int dir_fd(int state_fd) const { return sub_fd.valid() ? sub_fd.get() : state_fd; }
};

// find_place finds |name|'s record: NAME.json in |dir_fd| itself, or X.json
// in NAME.d, made first with |create|.
FileStatus find_place(int dir_fd, const std::string &name, bool create, RecordPlace *out, char *err,
                      size_t err_len) {
  if (!valid_record_name(name)) {
    snprintf(err, err_len, "'%s': not a configuration's name", name.c_str());
    return FileStatus::refused;
  }
  size_t slash = name.find('/');
  out->file = name.substr(slash == std::string::npos ? 0 : slash + 1) + ".json";
  if (slash == std::string::npos) {
    return FileStatus::ok;
  }
  return open_subdirectory(dir_fd, name.substr(0, slash), create, &out->sub_fd, err, err_len);
}

FileStatus read_record_file(int dir_fd, const std::string &file, DeployRecord *out, char *err,
                            size_t err_len) {
  struct stat status;
  UniqueFd fd(open_regular(dir_fd, file.c_str(), O_RDONLY, &status));
  if (!fd.valid()) {
    bool missing = errno == ENOENT;
    snprintf(err, err_len, "%s: %s", file.c_str(),
             errno == EINVAL ? "not a regular file" : strerror(errno));
    return missing ? FileStatus::missing : FileStatus::refused;
  }
  if (!owned_alone(status, geteuid())) {
    snprintf(err, err_len,
             "%s: refused: not a file of one link, owned by uid %u, that only its owner may write",
             file.c_str(), static_cast<unsigned>(geteuid()));
    return FileStatus::refused;
  }
  std::string text;
  if (read_all(fd.get(), kMaxRecordLen, &text) != 1) {
    snprintf(err, err_len, "%s: %s", file.c_str(), errno == EFBIG ? "too large" : strerror(errno));
    return FileStatus::refused;
  }
  char why[256];
  if (parse_record(text.data(), text.size(), out, why, sizeof(why)) != 1) {
    snprintf(err, err_len, "%s: %s", file.c_str(), why);
    return FileStatus::refused;
  }
  return FileStatus::ok;
}

}  // namespace

FileStatus open_state_directory(const char *path, bool create, int *out_fd, char *err,
                                size_t err_len) {
  if (path[0] != '/') {
    snprintf(err, err_len, "%s: the state directory must be an absolute path", path);
    return FileStatus::refused;
  }
  struct stat status;
  if (!create && stat(path, &status) != 0 && errno == ENOENT) {
    snprintf(err, err_len, "%s: no such directory", path);
    return FileStatus::missing;
  }
  if (create && make_missing(path, err, err_len) != 1) {
    return FileStatus::refused;
  }
  UniqueFd fd(open_trusted_directory(path, geteuid(), err, err_len));
  // The path's rule lets a sticky directory pass: not the records' own.
  if (!fd.valid() || check_directory(fd.get(), path, err, err_len) != 1) {
    return FileStatus::refused;
  }
  *out_fd = fd.release();
  return FileStatus::ok;
}

FileStatus read_record(int dir_fd, const std::string &name, DeployRecord *out, char *err,
                       size_t err_len) {
  RecordPlace place;
  FileStatus status = find_place(dir_fd, name, false, &place, err, err_len);
  if (status != FileStatus::ok) {
    return status;
  }
  return read_record_file(place.dir_fd(dir_fd), place.file, out, err, err_len);
}

int write_record(int dir_fd, const DeployRecord &record, char *err, size_t err_len) {
  RecordPlace place;
  if (find_place(dir_fd, record.name, true, &place, err, err_len) != FileStatus::ok) {
    return 0;
  }
  return replace_file(place.dir_fd(dir_fd), place.file.c_str(), record_json(record), kRecordMode,
                      err, err_len);
}

int record_attempt(const char *state_path, const Attempt &attempt, char *err, size_t err_len) {
  DeployRecord record;
  char time[kTimeTextSize];
  if (format_time(attempt.time, time) != 1) {
    snprintf(err, err_len, "the attempt's time cannot be written");
    return 0;
  }
  int opened = -1;
  if (open_state_directory(state_path, true, &opened, err, err_len) != FileStatus::ok) {
    return 0;
  }
  UniqueFd dir_fd(opened);
  // A record that cannot be read, or one of another keyset, is replaced:
  // only what it said of the keyset last published is lost.
  char ignored[256];
  if (read_record(dir_fd.get(), attempt.name, &record, ignored, sizeof(ignored)) !=
          FileStatus::ok ||
      record.keyset != attempt.keyset) {
    record = DeployRecord();
  }
  record.name = attempt.name;
  record.keyset = attempt.keyset;
  record.label = attempt.label;
  record.key = attempt.key;
  record.cert = attempt.cert;
  record.attempt = {time, attempt.published, attempt.line};
  if (attempt.published) {
    record.has_published = true;
    record.published = attempt.keyset_published;
    record.published.time = time;
  }
  return write_record(dir_fd.get(), record, err, err_len);
}

// SPDX-License-Identifier: Apache-2.0
#include "config/config_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "os/files.h"

namespace {

constexpr char kSuffix[] = ".conf";
constexpr size_t kSuffixLen = sizeof(kSuffix) - 1;

// open_directory opens |name| in |dir_fd| as a directory, without following
// a link, and checks it as open_trusted would; |path| names it.
int open_directory(int dir_fd, const char *name, const char *path, int *out_fd, char *err,
                   size_t err_len) {
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return 1;
    }
    snprintf(err, err_len, "%s: refused: not a directory that can be opened (%s)", path,
             strerror(errno));
    return 0;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    snprintf(err, err_len, "%s: refused: not a directory of uid %u that only its owner may write",
             path, static_cast<unsigned>(geteuid()));
    return 0;
  }
  *out_fd = fd;
  return 1;
}

// list_drop_ins adds NAME.d's configurations, sorted by name.
void list_drop_ins(const std::string &name, const std::string &drop_in_path, ConfigFiles *out) {
  int fd = dup(out->drop_in_fd);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent *entry = readdir(dir)) {
    std::string file_name = entry->d_name;
    if (file_name[0] != '.' && file_name.size() > kSuffixLen &&
        file_name.compare(file_name.size() - kSuffixLen, kSuffixLen, kSuffix) == 0) {
      names.push_back(file_name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &file_name : names) {
    ConfigFile file;
    file.name = name;
    file.name += ".d/";
    file.name.append(file_name, 0, file_name.size() - kSuffixLen);
    file.path = drop_in_path;
    file.path += "/";
    file.path += file_name;
    file.dir_fd = out->drop_in_fd;
    file.file_name = file_name;
    out->files.push_back(file);
  }
}

// missing_in_trusted_parent reports whether |config_dir| does not exist in
// a parent that passes open_trusted: then only root can have left it out,
// and there is no configuration at all.
bool missing_in_trusted_parent(const char *config_dir) {
  struct stat status;
  if (lstat(config_dir, &status) == 0 || errno != ENOENT) {
    return false;
  }
  std::string parent = config_dir;
  size_t slash = parent.find_last_of('/', parent.find_last_not_of('/'));
  if (slash == std::string::npos) {
    return false;
  }
  parent.resize(slash == 0 ? 1 : slash);
  char ignored[512];
  int fd = open_trusted(parent.c_str(), geteuid(), ignored, sizeof(ignored));
  if (fd < 0) {
    return false;
  }
  struct stat parent_status;
  bool directory = fstat(fd, &parent_status) == 0 && S_ISDIR(parent_status.st_mode);
  close(fd);
  return directory;
}

}  // namespace

int find_config_files(const char *config_dir, const char *name, ConfigFiles *out, char *err,
                      size_t err_len) {
  if (missing_in_trusted_parent(config_dir)) {
    return 1;
  }
  int path_fd = open_trusted(config_dir, geteuid(), err, err_len);
  if (path_fd < 0) {
    return 0;
  }
  out->config_dir_fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  close(path_fd);
  struct stat status;
  if (out->config_dir_fd < 0 || fstat(out->config_dir_fd, &status) != 0) {
    snprintf(err, err_len, "%s: cannot be opened as a directory (%s)", config_dir, strerror(errno));
    return 0;
  }
  std::string dir = config_dir;
  std::string main_name = std::string(name) + kSuffix;
  if (fstatat(out->config_dir_fd, main_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    out->files.push_back({name, dir + "/" + main_name, out->config_dir_fd, main_name});
  }
  std::string drop_in = std::string(name) + ".d";
  std::string drop_in_path = dir + "/" + drop_in;
  if (open_directory(out->config_dir_fd, drop_in.c_str(), drop_in_path.c_str(), &out->drop_in_fd,
                     err, err_len) != 1) {
    return 0;
  }
  if (out->drop_in_fd >= 0) {
    list_drop_ins(name, drop_in_path, out);
  }
  return 1;
}

void close_config_files(ConfigFiles *files) {
  for (int *fd : {&files->drop_in_fd, &files->config_dir_fd}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
  files->files.clear();
}

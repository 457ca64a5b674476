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
#include <set>

#include "config/config_names.h"
#include "os/files.h"
#include "os/text.h"

namespace {

constexpr char kSuffix[] = ".conf";
constexpr size_t kSuffixLen = sizeof(kSuffix) - 1;
constexpr char kDropInSuffix[] = ".d";
constexpr size_t kDropInSuffixLen = sizeof(kDropInSuffix) - 1;

bool ends_with(const std::string &text, const char *suffix, size_t suffix_len) {
  return text.size() > suffix_len &&
         text.compare(text.size() - suffix_len, suffix_len, suffix) == 0;
}

// open_drop_ins opens |name| in |dir_fd| as a directory, without following
// a link, and holds it to the rule for configuration directories; |path|
// names it. It returns 1 with the descriptor in |*out|, or with none when
// there is no such name, or 0 with the line that refuses it in |*refusal|.
int open_drop_ins(int dir_fd, const char *name, const std::string &path, UniqueFd *out,
                  std::string *refusal) {
  UniqueFd fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char line[1024];
  if (!fd.valid()) {
    int error = errno;
    if (error == ENOENT) {
      return 1;
    }
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode)) {
      snprintf(line, sizeof(line), "%s: refused: %s", path.c_str(),
               S_ISLNK(status.st_mode) ? "a symbolic link" : "not a directory");
    } else {
      snprintf(line, sizeof(line), "%s: refused: it cannot be opened (%s)", path.c_str(),
               strerror(error));
    }
    *refusal = line;
    return 0;
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0 || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    snprintf(line, sizeof(line),
             "%s: refused: not a directory of uid %u that only its owner may write", path.c_str(),
             static_cast<unsigned>(geteuid()));
    *refusal = line;
    return 0;
  }
  *out = std::move(fd);
  return 1;
}

// list_names returns the names in the open directory |dir_fd| that do not
// begin with '.', sorted; none when it cannot be read.
std::vector<std::string> list_names(int dir_fd) {
  std::vector<std::string> names;
  UniqueFd copy(dup(dir_fd));
  UniqueDir dir(copy.valid() ? fdopendir(copy.get()) : nullptr);
  if (dir.get() == nullptr) {
    return names;
  }
  copy.release();  // the stream owns it now
  while (const struct dirent *entry = readdir(dir.get())) {
    if (entry->d_name[0] != '.') {
      names.emplace_back(entry->d_name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// list_drop_ins adds NAME.d's configurations, sorted by name; one whose X
// breaks the rule of names is refused.
void list_drop_ins(const std::string &name, const std::string &drop_in_path, ConfigFiles *out) {
  for (const std::string &file_name : list_names(out->drop_in_fd.get())) {
    if (!ends_with(file_name, kSuffix, kSuffixLen)) {
      continue;
    }
    std::string part = file_name.substr(0, file_name.size() - kSuffixLen);
    ConfigFile file;
    file.name = name + ".d/" + printable(part);
    file.path = drop_in_path + "/" + printable(file_name);
    if (valid_name(part)) {
      file.dir_fd = out->drop_in_fd.get();
      file.file_name = file_name;
    } else {
      file.refusal = file.path + ": refused: " + kNameRule;
    }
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
  UniqueFd fd(open_trusted(parent.c_str(), geteuid(), ignored, sizeof(ignored)));
  struct stat parent_status;
  return fd.valid() && fstat(fd.get(), &parent_status) == 0 && S_ISDIR(parent_status.st_mode);
}

// open_config_dir opens |config_dir| once it passes open_trusted. It returns
// 1 with the descriptor in |*out|, or with none when the directory is missing
// from a trusted parent, or 0 with one line in |err|.
int open_config_dir(const char *config_dir, UniqueFd *out, char *err, size_t err_len) {
  if (missing_in_trusted_parent(config_dir)) {
    return 1;
  }
  UniqueFd path_fd(open_trusted(config_dir, geteuid(), err, err_len));
  if (!path_fd.valid()) {
    return 0;
  }
  out->reset(openat(path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!out->valid()) {
    snprintf(err, err_len, "%s: cannot be opened as a directory (%s)", config_dir, strerror(errno));
    return 0;
  }
  return 1;
}

}  // namespace

int find_config_files(const char *config_dir, const char *name, ConfigFiles *out, char *err,
                      size_t err_len) {
  if (!valid_name(name)) {
    snprintf(err, err_len, "'%s' cannot name a certificate's configuration: %s",
             printable(name).c_str(), kNameRule);
    return 0;
  }
  if (open_config_dir(config_dir, &out->config_dir_fd, err, err_len) != 1) {
    return 0;
  }
  if (!out->config_dir_fd.valid()) {
    return 1;
  }
  std::string dir = config_dir;
  std::string main_name = std::string(name) + kSuffix;
  struct stat status;
  if (fstatat(out->config_dir_fd.get(), main_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    out->files.push_back({name, dir + "/" + main_name, out->config_dir_fd.get(), main_name, ""});
  }
  std::string drop_in = std::string(name) + kDropInSuffix;
  std::string drop_in_path = dir + "/" + drop_in;
  std::string refusal;
  if (open_drop_ins(out->config_dir_fd.get(), drop_in.c_str(), drop_in_path, &out->drop_in_fd,
                    &refusal) != 1) {
    out->files.push_back({drop_in, drop_in_path, -1, "", refusal});
  } else if (out->drop_in_fd.valid()) {
    list_drop_ins(name, drop_in_path, out);
  }
  return 1;
}

void close_config_files(ConfigFiles *files) {
  files->files.clear();
  files->drop_in_fd.reset();
  files->config_dir_fd.reset();
}

int list_configured_names(const char *config_dir, std::vector<std::string> *out, char *err,
                          size_t err_len) {
  UniqueFd dir_fd;
  if (open_config_dir(config_dir, &dir_fd, err, err_len) != 1) {
    return 0;
  }
  std::set<std::string> names;
  if (dir_fd.valid()) {
    for (const std::string &entry : list_names(dir_fd.get())) {
      if (ends_with(entry, kSuffix, kSuffixLen)) {
        names.insert(entry.substr(0, entry.size() - kSuffixLen));
      } else if (ends_with(entry, kDropInSuffix, kDropInSuffixLen)) {
        names.insert(entry.substr(0, entry.size() - kDropInSuffixLen));
      }
    }
  }
  out->assign(names.begin(), names.end());
  return 1;
}

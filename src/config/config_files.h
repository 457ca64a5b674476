// SPDX-License-Identifier: Apache-2.0
// Finding a certificate's configurations: NAME.conf, then every
// NAME.d/*.conf in name order, in a directory that only root can change.
#ifndef KARNOVELT_CONFIG_CONFIG_FILES_H
#define KARNOVELT_CONFIG_CONFIG_FILES_H

#include <stddef.h>

#include <string>
#include <vector>

struct ConfigFile {
  std::string name;       // "NAME", or "NAME.d/X" for NAME.d/X.conf
  std::string path;       // the file's path, for messages
  int dir_fd = -1;        // the directory that holds it, owned by ConfigFiles
  std::string file_name;  // its name in |dir_fd|
};

struct ConfigFiles {
  int config_dir_fd = -1;
  int drop_in_fd = -1;  // NAME.d, when it exists
  std::vector<ConfigFile> files;
};

// find_config_files opens |config_dir| once it and every directory above it
// pass open_trusted, and lists the configurations of |name| in it into
// |*out|: NAME.conf when that name exists, then the names ending in ".conf"
// and not beginning with '.' in NAME.d, sorted, when NAME.d exists; NAME.d
// must be a directory of the effective user's that neither group nor others
// may write. None at all is not a failure, nor is a |config_dir| missing
// from a parent that passes open_trusted. It returns 1, or 0 with one line,
// without a newline, in |err| of |err_len| bytes. close_config_files releases
// |*out| in either case.
int find_config_files(const char *config_dir, const char *name, ConfigFiles *out, char *err,
                      size_t err_len);

// close_config_files closes the directories of |*files|.
void close_config_files(ConfigFiles *files);

#endif  // KARNOVELT_CONFIG_CONFIG_FILES_H

// SPDX-License-Identifier: Apache-2.0
// Finding a certificate's configurations: NAME.conf, then every
// NAME.d/*.conf in name order, in a directory that only root can change;
// and the names that the directory configures. This is the only code that
// lists the configuration directory.
#ifndef KARNOVELT_CONFIG_CONFIG_FILES_H
#define KARNOVELT_CONFIG_CONFIG_FILES_H

#include <stddef.h>

#include <string>
#include <vector>

#include "os/fd.h"

// The configuration directory, unless the request names another through
// the environment variable kConfigDirVariable.
inline constexpr char kDefaultConfigDir[] = "/etc/karnovelt/deploy";
inline constexpr char kConfigDirVariable[] = "KARNOVELT_DEPLOY_CONFIG_DIR";

// ConfigFile is one configuration found, or one refused before it could be
// read: a NAME.d that is not root's alone, or a drop-in whose name breaks
// the rule of names. Its strings are printable (os/text.h).
struct ConfigFile {
  std::string name;       // "NAME", "NAME.d/X" for NAME.d/X.conf, or "NAME.d" refused
  std::string path;       // the file's path, for messages
  int dir_fd = -1;        // the directory that holds it, owned by ConfigFiles
  std::string file_name;  // its name in |dir_fd|
  std::string refusal;    // not empty: the line that refuses it; it is not to be read
};

struct ConfigFiles {
  UniqueFd config_dir_fd;
  UniqueFd drop_in_fd;  // NAME.d, when it exists
  std::vector<ConfigFile> files;
};

// find_config_files opens |config_dir| once it and every directory above it
// pass open_trusted, and lists the configurations of the certificate |name|
// (valid_name) in it into |*out|: NAME.conf when that name exists, then the
// names ending in ".conf" and not beginning with '.' in NAME.d, sorted, when
// NAME.d exists. NAME.d must be a directory of the effective user's that
// neither group nor others may write; when it is not, it is one refused
// entry. A drop-in whose X breaks the rule of names is a refused entry too.
// None at all is not a failure, nor is a |config_dir| missing from a parent
// that passes open_trusted. It returns 1, or 0 with one line, without a
// newline, in |err| of |err_len| bytes. close_config_files releases |*out| in
// either case.
int find_config_files(const char *config_dir, const char *name, ConfigFiles *out, char *err,
                      size_t err_len);

// close_config_files closes the directories of |*files| and forgets its files.
void close_config_files(ConfigFiles *files);

// list_configured_names opens |config_dir| as find_config_files does and
// stores in |*out|, sorted and each once, the NAME of every NAME.conf and
// NAME.d in it that does not begin with '.', whether or not it is a valid
// name; none when |config_dir| is missing from a trusted parent. It returns
// 1, or 0 with one line in |err|.
int list_configured_names(const char *config_dir, std::vector<std::string> *out, char *err,
                          size_t err_len);

#endif  // KARNOVELT_CONFIG_CONFIG_FILES_H

// SPDX-License-Identifier: Apache-2.0
// A keyset's deployment configuration: key=value lines in a file that only
// root may have written, parsed, never evaluated.
#ifndef KARNOVELT_CONFIG_DEPLOY_CONFIG_H
#define KARNOVELT_CONFIG_DEPLOY_CONFIG_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "os/file_status.h"

// The largest configuration file read, in bytes.
constexpr size_t kMaxConfigLen = 65536;
// The longest name of a keyset file: a fresh keyset is made under a name of
// its own, never one derived from the keyset's.
constexpr size_t kMaxKeysetNameLen = 200;
constexpr unsigned kDefaultLockTimeout = 300;
constexpr unsigned kMaxLockTimeout = 86400;
// A reload runs under the keyset's lock: its default bound leaves a
// deployment that waits for the lock, by default, the time for its own
// conversion once the reload before it is over.
constexpr unsigned kDefaultReloadTimeout = 120;
constexpr unsigned kMaxReloadTimeout = 86400;
constexpr unsigned kDefaultWarnDays = 14;
constexpr unsigned kMaxWarnDays = 3650;

struct DeployConfig {
  std::string keyset;         // absolute path of the keyset kept up to date
  std::string label;          // --label of every conversion
  std::string password_file;  // absolute, --password-file
  std::string library;        // absolute, --library; empty: karnovelt searches
  mode_t mode = 0600;         // given to each new keyset
  bool has_owner = false;
  uid_t owner_uid = static_cast<uid_t>(-1);
  gid_t owner_gid = static_cast<gid_t>(-1);         // -1: the group is left as it is
  std::string reload;                               // run with /bin/sh -c; empty: none
  unsigned lock_timeout = kDefaultLockTimeout;      // seconds to wait for the keyset's lock
  unsigned reload_timeout = kDefaultReloadTimeout;  // seconds reload may run, 1 or more
  unsigned warn_days = kDefaultWarnDays;            // kept for the monitoring of expiry
};

// parse_deploy_config parses the |text_len| bytes at |text|, the content of a
// configuration file; |name| begins each message. It returns 1 with
// |*out_config| filled, or 0 with one line, without a newline, in |err| of
// |err_len| bytes; |*out_config| is then unchanged.
int parse_deploy_config(const char *text, size_t text_len, const char *name,
                        DeployConfig *out_config, char *err, size_t err_len);

// read_deploy_config opens |file_name| in the directory |dir_fd| without
// following a link or waiting, and when it exists tests the open file (a
// regular file with one link, owned by the effective user, that neither group
// nor others may write, of at most kMaxConfigLen bytes) and parses it;
// |path| names it in messages. It returns ok with |*out_config| filled,
// missing when there is no such name, or refused with one line in |err|.
FileStatus read_deploy_config(int dir_fd, const char *file_name, const char *path,
                              DeployConfig *out_config, char *err, size_t err_len);

#endif  // KARNOVELT_CONFIG_DEPLOY_CONFIG_H

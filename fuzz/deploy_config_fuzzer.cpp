// SPDX-License-Identifier: Apache-2.0
// parse_deploy_config on arbitrary file contents: what it accepts has every
// required key, absolute paths, a mode without set-id bits and numbers in
// range, holds no line end or NUL in any value, and reads back the same from
// its own key = value lines; what it refuses leaves the output untouched and
// says why in one line.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/deploy_config.h"

namespace {

bool same(const DeployConfig &a, const DeployConfig &b) {
  return a.keyset == b.keyset && a.label == b.label && a.password_file == b.password_file &&
         a.library == b.library && a.mode == b.mode && a.has_owner == b.has_owner &&
         a.owner_uid == b.owner_uid && a.owner_gid == b.owner_gid && a.reload == b.reload &&
         a.lock_timeout == b.lock_timeout && a.warn_days == b.warn_days;
}

bool clean(const std::string &value) {
  return value.find_first_of(std::string("\n\0", 2)) == std::string::npos;
}

// lines writes |config| back as a configuration file.
std::string lines(const DeployConfig &config) {
  char mode[8];
  snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(config.mode));
  std::string text = "keyset = " + config.keyset + "\nlabel = " + config.label +
                     "\npassword_file = " + config.password_file + "\nmode = " + mode +
                     "\nlock_timeout = " + std::to_string(config.lock_timeout) +
                     "\nwarn_days = " + std::to_string(config.warn_days) + "\n";
  if (!config.library.empty()) {
    text += "library = " + config.library + "\n";
  }
  if (!config.reload.empty()) {
    text += "reload = " + config.reload + "\n";
  }
  if (config.has_owner) {
    const struct passwd *pw = getpwuid(config.owner_uid);
    text += "owner = " + std::string(pw != nullptr ? pw->pw_name : "?");
    if (config.owner_gid != static_cast<gid_t>(-1)) {
      const struct group *gr = getgrgid(config.owner_gid);
      text += ":" + std::string(gr != nullptr ? gr->gr_name : "?");
    }
    text += "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DeployConfig config;
  config.label = "untouched";
  char err[512] = "";
  int accepted = parse_deploy_config(reinterpret_cast<const char *>(data), size, "fuzz.conf",
                                     &config, err, sizeof(err));
  if (accepted != 1) {
    if (config.label != "untouched" || strncmp(err, "fuzz.conf", 9) != 0 ||
        strchr(err, '\n') != nullptr) {
      abort();
    }
    return 0;
  }
  if (config.keyset.empty() || config.keyset[0] != '/' || config.label.empty() ||
      config.password_file.empty() || config.password_file[0] != '/' ||
      (!config.library.empty() && config.library[0] != '/') || config.mode > 0777 ||
      config.lock_timeout > kMaxLockTimeout || config.warn_days > kMaxWarnDays) {
    abort();
  }
  for (const std::string *value :
       {&config.keyset, &config.label, &config.password_file, &config.library, &config.reload}) {
    if (!clean(*value)) {
      abort();
    }
  }
  std::string again = lines(config);
  DeployConfig reread;
  if (parse_deploy_config(again.data(), again.size(), "again.conf", &reread, err, sizeof(err)) !=
          1 ||
      !same(config, reread)) {
    abort();
  }
  return 0;
}

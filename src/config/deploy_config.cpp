// SPDX-License-Identifier: Apache-2.0
#include "config/deploy_config.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "karnovelt.h"
#include "os/fd.h"
#include "os/files.h"
#include "os/read_file.h"

namespace {

// Turns key=value text into a DeployConfig, refusing the whole input at its first fault.
// read_deploy_config opens and tests the file, then passes its bytes to parse_deploy_config, which
// cuts them into trimmed lines. For each line parse_line finds the key in kKeys, and set_value
// checks the value and stores it. The results gather in a local DeployConfig that is copied to the
// caller only once every required key has been seen, so helpers may leave it half filled when they
// fail.
enum class Key {
  keyset,
  label,
  password_file,
  library,
  mode,
  owner,
  reload,
  lock_timeout,
  reload_timeout,
  warn_days
};

struct KeyName {
  const char *name;
  Key key;
  bool required;
};

// An entry's position here is also its index in |seen|, so the two stay in step when a key is
// added. Each name must be unique, since the lookup stops at the first match.
constexpr KeyName kKeys[] = {
    {"keyset", Key::keyset, true},
    {"label", Key::label, true},
    {"password_file", Key::password_file, true},
    {"library", Key::library, false},
    {"mode", Key::mode, false},
    {"owner", Key::owner, false},
    {"reload", Key::reload, false},
    {"lock_timeout", Key::lock_timeout, false},
    {"reload_timeout", Key::reload_timeout, false},
    {"warn_days", Key::warn_days, false},
};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// Dropping '\r' as well as spaces and tabs lets a file with CRLF line ends parse like one with LF.
// Blanks inside the text are kept.
std::string trimmed(const std::string &text) {
  const char *blank = " \t\r";
  size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// parse_digits reads |value| as a number of |min_len| to |max_len| digits
// in |base| (8 or 10), without sign or blanks, of at most |max|.
int parse_digits(const std::string &value, unsigned base, size_t min_len, size_t max_len,
                 unsigned max, unsigned *out_number) {
  // The length limit also prevents overflow: the callers allow at most 4 octal or 9 decimal
  // digits, and 999999999 fits in a 32-bit unsigned.
  if (value.size() < min_len || value.size() > max_len) {
    return 0;
  }
  unsigned number = 0;
  for (char c : value) {
    // For base 8 the bound is the character '8', so "0680" is refused at its third character.
    if (c < '0' || c >= static_cast<char>('0' + base)) {
      return 0;
    }
    number = number * base + static_cast<unsigned>(c - '0');
  }
  if (number > max) {
    return 0;
  }
  *out_number = number;
  return 1;
}

// parse_mode reads an octal mode of 3 or 4 digits; no set-id or sticky bits
// on a keyset, and no write bit but its owner's.
int parse_mode(const std::string &value, mode_t *out_mode) {
  unsigned mode = 0;
  // "0640" passes; "0664" is refused for its group write bit, and "1755" because it exceeds 0777.
  if (parse_digits(value, 8, 3, 4, 0777, &mode) != 1 || (mode & (S_IWGRP | S_IWOTH)) != 0) {
    return 0;
  }
  *out_mode = static_cast<mode_t>(mode);
  return 1;
}

// parse_count reads a decimal number of at most |max| and at most 9 digits.
int parse_count(const std::string &value, unsigned max, unsigned *out_count) {
  return parse_digits(value, 10, 1, 9, max, out_count);
}

// parse_owner resolves "user" or "user:group" through the system's databases.
int parse_owner(const std::string &value, DeployConfig *config, char *err, size_t err_len) {
  size_t colon = value.find(':');
  // Without a colon, |colon| is npos and substr takes the whole value as the user.
  std::string user = value.substr(0, colon);
  // The value is looked up as a name only, never read as a numeric id. getpwnam may return static
  // storage that a later call overwrites, so the uid is copied out at once.
  const struct passwd *pw = user.empty() ? nullptr : getpwnam(user.c_str());
  if (pw == nullptr) {
    snprintf(err, err_len, "unknown user '%s'", user.c_str());
    return 0;
  }
  config->owner_uid = pw->pw_uid;
  config->owner_gid = static_cast<gid_t>(-1);
  if (colon != std::string::npos) {
    // "user:" yields an empty group, which is refused rather than taken as no group given.
    std::string group = value.substr(colon + 1);
    const struct group *gr = group.empty() ? nullptr : getgrnam(group.c_str());
    if (gr == nullptr) {
      snprintf(err, err_len, "unknown group '%s'", group.c_str());
      return 0;
    }
    config->owner_gid = gr->gr_gid;
  }
  // Set last, so it is true only when the user, and the group if one was given, were both found.
  config->has_owner = true;
  return 1;
}

bool valid_keyset_path(const std::string &path) {
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    return false;
  }
  // The checks above guarantee a slash and at least one byte after the last one:
  // "/etc/app/key.p15" gives "key.p15", and "/" alone has already been refused.
  std::string name = path.substr(path.rfind('/') + 1);
  return name != "." && name != ".." && name.size() <= kMaxKeysetNameLen;
}

// set_path stores an absolute path for the key |name|.
int set_path(const char *name, const std::string &value, std::string *out, char *err,
             size_t err_len) {
  // parse_line refuses empty values before this is reached, so there is a first byte to test.
  if (value[0] != '/') {
    snprintf(err, err_len, "%s must be an absolute path", name);
    return 0;
  }
  *out = value;
  return 1;
}

// CountRange is what a key that takes a count takes: |min| to |max|.
struct CountRange {
  unsigned min;
  unsigned max;
};

// set_count stores a number within |range| for the key |name|.
int set_count(const char *name, const std::string &value, CountRange range, unsigned *out,
              char *err, size_t err_len) {
  unsigned count = 0;
  // parse_count enforces only the upper bound, so the lower one is tested here: for
  // reload_timeout, "86401" fails in parse_count, while "0" parses and then falls below the
  // minimum of 1.
  if (parse_count(value, range.max, &count) != 1 || count < range.min) {
    snprintf(err, err_len, "bad %s '%s' (a whole number, %u to %u)", name, value.c_str(), range.min,
             range.max);
    return 0;
  }
  *out = count;
  return 1;
}

// set_value checks |value| for |key| and stores it.
int set_value(Key key, const std::string &value, DeployConfig *config, char *err, size_t err_len) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Key without a case here.
  switch (key) {
    case Key::keyset:
      if (!valid_keyset_path(value)) {
        snprintf(err, err_len,
                 "keyset must be an absolute path of a file, with a name of at most %zu bytes",
                 kMaxKeysetNameLen);
        return 0;
      }
      config->keyset = value;
      return 1;
    case Key::label:
      // The limit counts bytes, not characters, so a label in multi-byte UTF-8 reaches it sooner.
      if (value.size() > kMaxLabelLen) {
        snprintf(err, err_len, "label is %zu bytes; karnovelt takes at most %zu", value.size(),
                 kMaxLabelLen);
        return 0;
      }
      config->label = value;
      return 1;
    case Key::password_file:
      return set_path("password_file", value, &config->password_file, err, err_len);
    case Key::library:
      return set_path("library", value, &config->library, err, err_len);
    case Key::mode:
      if (parse_mode(value, &config->mode) != 1) {
        snprintf(err, err_len,
                 "bad mode '%s' (octal, 000 to 0755, with no group or other write bit)",
                 value.c_str());
        return 0;
      }
      return 1;
    case Key::owner:
      return parse_owner(value, config, err, err_len);
    case Key::reload:
      // The command is stored as written, without any check of its content; only the blanks around
      // it are gone.
      config->reload = value;
      return 1;
    case Key::lock_timeout:
      return set_count("lock_timeout", value, {0, kMaxLockTimeout}, &config->lock_timeout, err,
                       err_len);
    case Key::reload_timeout:
      return set_count("reload_timeout", value, {1, kMaxReloadTimeout}, &config->reload_timeout,
                       err, err_len);
    case Key::warn_days:
      return set_count("warn_days", value, {0, kMaxWarnDays}, &config->warn_days, err, err_len);
  }
  return 0;
}

// parse_line parses one trimmed line that is neither blank nor a comment;
// |where| begins each message. It marks its key in |seen|.
int parse_line(const std::string &line, const std::string &where, bool (&seen)[kKeyCount],
               DeployConfig *config, char *err, size_t err_len) {
  // Only the first '=' separates, so a value may hold more of them: "reload=A=1 run" gives the key
  // "reload" and the value "A=1 run".
  size_t equals = line.find('=');
  if (equals == std::string::npos) {
    snprintf(err, err_len, "%snot a key=value line", where.c_str());
    return 0;
  }
  std::string key = trimmed(line.substr(0, equals));
  std::string value = trimmed(line.substr(equals + 1));
  size_t index = 0;
  while (index < kKeyCount && key != kKeys[index].name) {
    index++;
  }
  if (index == kKeyCount) {
    snprintf(err, err_len, "%sunknown key '%s'", where.c_str(), key.c_str());
    return 0;
  }
  // A repeated key is an error even with the same value, so neither line silently wins over the
  // other.
  if (seen[index]) {
    snprintf(err, err_len, "%skey '%s' given again", where.c_str(), key.c_str());
    return 0;
  }
  seen[index] = true;
  if (value.empty()) {
    snprintf(err, err_len, "%sempty value for '%s'", where.c_str(), key.c_str());
    return 0;
  }
  // set_value knows nothing of the file or line, so its message is built here first and |where| is
  // put before it. snprintf cuts a message that quotes a very long value to 255 bytes.
  char problem[256];
  if (set_value(kKeys[index].key, value, config, problem, sizeof(problem)) != 1) {
    snprintf(err, err_len, "%s%s", where.c_str(), problem);
    return 0;
  }
  return 1;
}

}  // namespace

int parse_deploy_config(const char *text, size_t text_len, const char *name,
                        DeployConfig *out_config, char *err, size_t err_len) {
  std::string content(text, text_len);
  // The string is built with an explicit length, so a NUL stays in it and is found here. Past this
  // point values go through c_str(), which would end at a NUL and silently shorten them.
  if (content.find('\0') != std::string::npos) {
    snprintf(err, err_len, "%s: holds a NUL byte", name);
    return 0;
  }
  DeployConfig config;
  bool seen[kKeyCount] = {};
  size_t line_start = 0;
  // Blank and comment lines count too, so the number matches what an editor shows. A final newline
  // leaves |line_start| equal to the size and adds no extra line.
  for (int line_number = 1; line_start < content.size(); line_number++) {
    size_t line_end = content.find('\n', line_start);
    if (line_end == std::string::npos) {
      line_end = content.size();
    }
    std::string line = trimmed(content.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
    // '#' begins a comment only as the first character of a trimmed line; after a value it is part
    // of that value.
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::string where = std::string(name) + " line " + std::to_string(line_number) + ": ";
    if (parse_line(line, where, seen, &config, err, err_len) != 1) {
      return 0;
    }
  }
  for (size_t index = 0; index < kKeyCount; index++) {
    // The table's order decides which missing key is reported when there are several.
    if (kKeys[index].required && !seen[index]) {
      snprintf(err, err_len, "%s: missing required key '%s'", name, kKeys[index].name);
      return 0;
    }
  }
  *out_config = config;
  return 1;
}

FileStatus read_deploy_config(int dir_fd, const char *file_name, const char *path,
                              DeployConfig *out_config, char *err, size_t err_len) {
  struct stat status;
  UniqueFd fd(open_regular(dir_fd, file_name, O_RDONLY, &status));
  if (!fd.valid()) {
    // A missing file leaves |err| unwritten, so a caller must tell this status from refused before
    // it uses the message.
    if (errno == ENOENT) {
      return FileStatus::missing;
    }
    if (errno == ELOOP) {
      snprintf(err, err_len, "%s: refused: a symbolic link", path);
    } else if (errno == EINVAL) {
      snprintf(err, err_len, "%s: refused: not a regular file", path);
    } else {
      snprintf(err, err_len, "%s: cannot be opened (%s)", path, strerror(errno));
    }
    return FileStatus::refused;
  }
  // A second link could be a name in another configuration's place, or one
  // that another account made before the directory became root's.
  if (!owned_alone(status, geteuid()) || status.st_size > static_cast<off_t>(kMaxConfigLen)) {
    snprintf(err, err_len,
             "%s: refused: not a file of one link and at most %zu bytes, owned by uid %u, that "
             "only its owner may write",
             path, kMaxConfigLen, static_cast<unsigned>(geteuid()));
    return FileStatus::refused;
  }
  std::string text;
  // The file may have grown since its size was tested, so the read carries the same limit and
  // reports EFBIG beyond it.
  if (read_all(fd.get(), kMaxConfigLen, &text) != 1) {
    if (errno == EFBIG) {
      snprintf(err, err_len, "%s: refused: larger than %zu bytes", path, kMaxConfigLen);
    } else {
      snprintf(err, err_len, "%s: cannot be read (%s)", path, strerror(errno));
    }
    return FileStatus::refused;
  }
  return parse_deploy_config(text.data(), text.size(), path, out_config, err, err_len) == 1
             ? FileStatus::ok
             : FileStatus::refused;
}

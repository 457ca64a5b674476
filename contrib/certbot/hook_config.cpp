/*
 * Turns a lineage's configuration file into a checked HookConfig, or into one line saying why it
 * was refused. Control runs downward: read_hook_config opens, tests and reads the file,
 * parse_hook_config splits the text into lines, parse_line splits a line into key and value, and
 * set_value checks and stores the value. The first problem ends the parse, and its message gains
 * the file name and, for a fault in a line, the line number on the way. Settings gather in a local
 * HookConfig that reaches the caller only when the whole text has passed.
 */
#include "hook_config.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

namespace {

// A file of exactly this size is still accepted.
constexpr size_t kMaxConfigLen = 65536;
// The hook adds a dot and a suffix of 22 characters to the keyset's name.
constexpr size_t kMaxKeysetNameLen = 200;

enum class Key { keyset, label, password_file, library, mode, owner, reload };

struct KeyName {
  const char *name;
  Key key;
};

// A key's position here is also its index in |seen|, so the table can be reordered freely, but a
// new key needs an entry here as well as a case in set_value.
constexpr KeyName kKeys[] = {
    {"keyset", Key::keyset},   {"label", Key::label}, {"password_file", Key::password_file},
    {"library", Key::library}, {"mode", Key::mode},   {"owner", Key::owner},
    {"reload", Key::reload},
};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// Blanks include the carriage return, so files with CRLF line ends parse alike. Blanks inside the
// text stay.
std::string trimmed(const std::string &text) {
  const char *blank = " \t\r";
  size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// Takes three or four octal digits and leaves |*out_mode| alone on failure.
bool parse_mode(const std::string &value, mode_t *out_mode) {
  if (value.size() < 3 || value.size() > 4) {
    return false;
  }
  mode_t mode = 0;
  for (char c : value) {
    if (c < '0' || c > '7') {
      return false;
    }
    // For "640" the value goes 6, 52, 416, which is 0640. "1777" gives 1023, above 0777 (511), and
    // is refused below.
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  // No set-id or sticky bits on a keyset.
  if (mode > 0777) {
    return false;
  }
  *out_mode = mode;
  return true;
}

// parse_owner resolves "user" or "user:group" through the system's databases.
bool parse_owner(const std::string &value, HookConfig *config, std::string *out_error) {
  size_t colon = value.find(':');
  // Without a colon the position is npos, and substr then takes the whole value as the user.
  std::string user = value.substr(0, colon);
  const struct passwd *pw = user.empty() ? nullptr : getpwnam(user.c_str());
  if (pw == nullptr) {
    *out_error = "unknown user '" + user + "'";
    return false;
  }
  config->owner_uid = pw->pw_uid;
  // fchown leaves the group as it is when given -1, so "user" alone changes only the owner.
  // "user:" is refused instead, since its group is empty.
  config->owner_gid = static_cast<gid_t>(-1);
  if (colon != std::string::npos) {
    std::string group = value.substr(colon + 1);
    const struct group *gr = group.empty() ? nullptr : getgrnam(group.c_str());
    if (gr == nullptr) {
      *out_error = "unknown group '" + group + "'";
      return false;
    }
    config->owner_gid = gr->gr_gid;
  }
  config->has_owner = true;
  return true;
}

// Ensures a slash with a name after it, which the hook relies on when it splits the path into
// directory and name. "/ks" passes with the name "ks"; "/" and "/dir/" do not.
bool valid_keyset_path(const std::string &path) {
  if (path.empty() || path[0] != '/' || path.back() == '/') {
    return false;
  }
  std::string name = path.substr(path.rfind('/') + 1);
  return name != "." && name != ".." && name.size() <= kMaxKeysetNameLen;
}

// set_value checks |value| for |key| and stores it.
bool set_value(Key key, const std::string &value, HookConfig *config, std::string *out_error) {
  switch (key) {
    case Key::keyset:
      if (!valid_keyset_path(value)) {
        *out_error = "keyset must be an absolute path of a file, with a name of at most " +
                     std::to_string(kMaxKeysetNameLen) + " bytes";
        return false;
      }
      config->keyset = value;
      return true;
    case Key::label:
      config->label = value;
      return true;
    case Key::password_file:
    case Key::library:
      // Reading the first character is meaningful because parse_line has already turned away empty
      // values.
      if (value[0] != '/') {
        *out_error = std::string(key == Key::library ? "library" : "password_file") +
                     " must be an absolute path";
        return false;
      }
      (key == Key::library ? config->library : config->password_file) = value;
      return true;
    case Key::mode:
      if (!parse_mode(value, &config->mode)) {
        *out_error = "bad mode '" + value + "' (octal, 000 to 0777)";
        return false;
      }
      return true;
    case Key::owner:
      return parse_owner(value, config, out_error);
    case Key::reload:
      config->reload = value;
      return true;
  }
  return false;
}

// parse_line parses one trimmed line that is neither blank nor a comment;
// |where| starts each message. Marks its key in |seen|.
bool parse_line(const std::string &line, const std::string &where, bool (&seen)[kKeyCount],
                HookConfig *config, std::string *out_error) {
  // Only the first equals sign splits the line, so a value may hold more: "reload=A=1 cmd" gives
  // "A=1 cmd". Quotes and a later # stay part of the value.
  size_t equals = line.find('=');
  if (equals == std::string::npos) {
    *out_error = where + "not a key=value line";
    return false;
  }
  std::string key = trimmed(line.substr(0, equals));
  std::string value = trimmed(line.substr(equals + 1));
  size_t index = 0;
  while (index < kKeyCount && key != kKeys[index].name) {
    index++;
  }
  if (index == kKeyCount) {
    *out_error = where + "unknown key '";
    *out_error += key + "'";
    return false;
  }
  if (seen[index]) {
    *out_error = where + "key '";
    *out_error += key + "' given again";
    return false;
  }
  seen[index] = true;
  // Since an empty value ends the parse, a key marked in |seen| has a real value whenever the
  // parse succeeds.
  if (value.empty()) {
    *out_error = where + "empty value for '";
    *out_error += key + "'";
    return false;
  }
  std::string problem;
  if (!set_value(kKeys[index].key, value, config, &problem)) {
    *out_error = where + problem;
    return false;
  }
  return true;
}

}  // namespace

bool parse_hook_config(const std::string &text, const std::string &name, HookConfig *out_config,
                       std::string *out_error) {
  // A NUL would cut a path or command short wherever it is later passed as a C string.
  if (text.find('\0') != std::string::npos) {
    *out_error = name + ": holds a NUL byte";
    return false;
  }
  HookConfig config;
  bool seen[kKeyCount] = {};
  size_t line_start = 0;
  for (int line_number = 1; line_start < text.size(); line_number++) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) {
      line_end = text.size();
    }
    std::string line = trimmed(text.substr(line_start, line_end - line_start));
    // Steps over the newline. With no final newline this goes one past the end, which also stops
    // the loop: in "a=1\nb=2" the starts are 0, 4 and 8, against a size of 7.
    line_start = line_end + 1;
    if (line.empty() || line[0] == '#') {
      // Skipped lines still advance line_number, so messages match what an editor shows.
      continue;
    }
    std::string where = name + " line " + std::to_string(line_number) + ": ";
    if (!parse_line(line, where, seen, &config, out_error)) {
      return false;
    }
  }
  // Runs after the last line because keys may come in any order. The other keys keep their
  // HookConfig defaults when absent.
  for (size_t index = 0; index < kKeyCount; index++) {
    Key key = kKeys[index].key;
    bool required = key == Key::keyset || key == Key::label || key == Key::password_file;
    if (required && !seen[index]) {
      *out_error = name + ": missing required key '" + kKeys[index].name + "'";
      return false;
    }
  }
  *out_config = config;
  return true;
}

ConfigStatus read_hook_config(const std::string &path, HookConfig *out_config,
                              std::string *out_error) {
  // No links followed, and no wait on a FIFO: the tests below are on the
  // file that is then read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing directory gives ENOENT too, so it also counts as no configuration, and the hook
    // skips the lineage with status 0.
    if (errno == ENOENT) {
      return ConfigStatus::missing;
    }
    if (errno == ELOOP) {
      *out_error = path + ": refused: a symbolic link";
      return ConfigStatus::refused;
    }
    *out_error = path + ": cannot be opened (" + strerror(errno) + ")";
    return ConfigStatus::refused;
  }
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    *out_error = path + ": refused: not a regular file owned by uid " + std::to_string(geteuid()) +
                 " that only its owner may write";
    return ConfigStatus::refused;
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  // The size test follows each read, so an oversized file is dropped after at most one buffer
  // beyond the limit, not read to its end.
  while ((n = read(fd, buffer, sizeof(buffer))) > 0 && text.size() <= kMaxConfigLen) {
    text.append(buffer, static_cast<size_t>(n));
  }
  // Saved first because close may change errno.
  int read_errno = errno;
  close(fd);
  if (n < 0) {
    *out_error = path + ": cannot be read (" + strerror(read_errno) + ")";
    return ConfigStatus::refused;
  }
  if (text.size() > kMaxConfigLen) {
    *out_error = path + ": refused: larger than " + std::to_string(kMaxConfigLen) + " bytes";
    return ConfigStatus::refused;
  }
  return parse_hook_config(text, path, out_config, out_error) ? ConfigStatus::ok
                                                              : ConfigStatus::refused;
}

// SPDX-License-Identifier: Apache-2.0
// The test profile of libcl: the same library, with hooks that its
// environment sets when the library is loaded. Only this variant reads the
// environment; a malformed setting stops the process with a message.
//
//   LIBCL_TEST_VERSION=3.4.7      release reported by cryptGetAttribute (103, 104, 105);
//                                 default 3.4.9.
//   LIBCL_TEST_FAIL=name[:n],...  the n-th call (from 1; default 1) of each named entry point
//                                 returns kStatusFailed and does nothing: a failed close or
//                                 destroy leaves the object live, a failed cryptGetAttribute
//                                 fills nothing.
//   LIBCL_TEST_ITERATIONS=N       PBKDF2 rounds for keys written (1 to 10000000; default
//                                 600000). Reading follows the file.
//   LIBCL_TEST_CREATE_PATH=path   with LIBCL_TEST_CREATE_AT=name[:n]: when the n-th call of that
//                                 entry point begins, a new regular file holding "taken\n" is
//                                 created at path.
//   LIBCL_TEST_LOG=file           one line "<name> <status>\n" is appended per call.
//   LIBCL_TEST_NO_SYNC=1          keyset files are written without fsync, as by a toolkit
//                                 that leaves syncing to its caller.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "password_envelope.h"
#include "profile.h"

namespace libcl {

namespace {

const char *const kEntryPointNames[kEntryPointCount] = {
#define LIBCL_ENTRY_POINT_NAME(name, id) #name,
    CRYPT_ENTRY_POINTS(LIBCL_ENTRY_POINT_NAME)
#undef LIBCL_ENTRY_POINT_NAME
};

struct CallPoint {
  int entry;
  unsigned long call;
};

constexpr size_t kMaxFailures = 32;

struct Settings {
  Version version = kReleaseVersion;
  uint32_t iterations = kWriteIterations;
  CallPoint failures[kMaxFailures] = {};
  size_t failure_count = 0;
  const char *create_path = nullptr;
  bool create_wanted = false;
  CallPoint create_at = {};
  const char *log_path = nullptr;
  bool sync_files = true;
  unsigned long calls[kEntryPointCount] = {};
};

// Constant-initialised, so that it is in place before read_settings runs.
constinit Settings settings;

[[noreturn]] void bad_setting(const char *name) {
  fprintf(stderr, "libcl test profile: %s is malformed\n", name);
  abort();
}

// parse_number reads a decimal number of 1 to 9 digits at |*text|.
bool parse_number(const char **text, unsigned long *out_value) {
  const char *start = *text;
  unsigned long value = 0;
  while (**text >= '0' && **text <= '9' && *text - start < 9) {
    value = value * 10 + static_cast<unsigned long>(**text - '0');
    (*text)++;
  }
  *out_value = value;
  return *text != start && !(**text >= '0' && **text <= '9');
}

// parse_call_point reads "name[:n]" at |*text|, up to a ',' or the end.
bool parse_call_point(const char **text, CallPoint *out) {
  size_t name_len = strcspn(*text, ":,");
  out->entry = -1;
  for (int i = 0; i < kEntryPointCount; i++) {
    if (strlen(kEntryPointNames[i]) == name_len &&
        strncmp(kEntryPointNames[i], *text, name_len) == 0) {
      out->entry = i;
    }
  }
  *text += name_len;
  out->call = 1;
  if (**text == ':') {
    (*text)++;
    if (!parse_number(text, &out->call)) {
      return false;
    }
  }
  return out->entry >= 0 && out->call >= 1;
}

void read_version(const char *value) {
  unsigned long parts[3];
  const char *cursor = value;
  for (int i = 0; i < 3; i++) {
    if (!parse_number(&cursor, &parts[i]) || *cursor != (i < 2 ? '.' : '\0')) {
      bad_setting("LIBCL_TEST_VERSION");
    }
    cursor += i < 2 ? 1 : 0;
  }
  settings.version = {static_cast<int>(parts[0]), static_cast<int>(parts[1]),
                      static_cast<int>(parts[2])};
}

void read_failures(const char *value) {
  const char *cursor = value;
  while (true) {
    if (settings.failure_count == kMaxFailures ||
        !parse_call_point(&cursor, &settings.failures[settings.failure_count])) {
      bad_setting("LIBCL_TEST_FAIL");
    }
    settings.failure_count++;
    if (*cursor == '\0') {
      return;
    }
    if (*cursor != ',') {
      bad_setting("LIBCL_TEST_FAIL");
    }
    cursor++;
  }
}

void read_iterations(const char *value) {
  unsigned long iterations = 0;
  const char *cursor = value;
  if (!parse_number(&cursor, &iterations) || *cursor != '\0' || iterations == 0 ||
      iterations > kMaxIterations) {
    bad_setting("LIBCL_TEST_ITERATIONS");
  }
  settings.iterations = static_cast<uint32_t>(iterations);
}

void read_create_at(const char *value) {
  const char *cursor = value;
  if (!parse_call_point(&cursor, &settings.create_at) || *cursor != '\0' ||
      settings.create_path == nullptr) {
    bad_setting("LIBCL_TEST_CREATE_AT");
  }
  settings.create_wanted = true;
}

__attribute__((constructor)) void read_settings() {
  if (const char *value = getenv("LIBCL_TEST_VERSION")) {
    read_version(value);
  }
  if (const char *value = getenv("LIBCL_TEST_FAIL")) {
    read_failures(value);
  }
  if (const char *value = getenv("LIBCL_TEST_ITERATIONS")) {
    read_iterations(value);
  }
  settings.create_path = getenv("LIBCL_TEST_CREATE_PATH");
  if (const char *value = getenv("LIBCL_TEST_CREATE_AT")) {
    read_create_at(value);
  }
  settings.log_path = getenv("LIBCL_TEST_LOG");
  if (const char *value = getenv("LIBCL_TEST_NO_SYNC")) {
    if (strcmp(value, "1") != 0) {
      bad_setting("LIBCL_TEST_NO_SYNC");
    }
    settings.sync_files = false;
  }
}

void take_path(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, "taken\n", 6) != 6 || close(fd) != 0) {
    fprintf(stderr, "libcl test profile: cannot create LIBCL_TEST_CREATE_PATH\n");
    abort();
  }
}

bool at(const CallPoint &point, int entry, unsigned long call) {
  return point.entry == entry && point.call == call;
}

}  // namespace

bool profile_enter(EntryPoint entry) {
  int index = static_cast<int>(entry);
  unsigned long call = ++settings.calls[index];
  if (settings.create_wanted && at(settings.create_at, index, call)) {
    take_path(settings.create_path);
  }
  for (size_t i = 0; i < settings.failure_count; i++) {
    if (at(settings.failures[i], index, call)) {
      return true;
    }
  }
  return false;
}

int profile_leave(EntryPoint entry, int status) {
  if (settings.log_path != nullptr) {
    char line[64];
    int len =
        snprintf(line, sizeof(line), "%s %d\n", kEntryPointNames[static_cast<int>(entry)], status);
    int fd = open(settings.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || len <= 0 || write(fd, line, static_cast<size_t>(len)) != len || close(fd) != 0) {
      fprintf(stderr, "libcl test profile: cannot append to LIBCL_TEST_LOG\n");
      abort();
    }
  }
  return status;
}

Version profile_version() { return settings.version; }

uint32_t profile_write_iterations() { return settings.iterations; }

bool profile_sync_files() { return settings.sync_files; }

}  // namespace libcl

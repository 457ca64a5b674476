// SPDX-License-Identifier: Apache-2.0
// What the tests' preload libraries share: reading the numbers in their
// settings, choosing a call as "name[:n]", and counting the calls they see by
// name, so that "the n-th call of a name" means the same in both.
#ifndef KARNOVELT_TESTS_SUPPORT_PRELOAD_CALLS_H
#define KARNOVELT_TESTS_SUPPORT_PRELOAD_CALLS_H

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace preload {

// parse_number returns the decimal number at |text|, which ends at |end| or
// at the string's end, within [low, high]. A setting that is not one stops
// the process with a line naming |setting|: a test with it would fail
// nothing and prove nothing. errno is left as it was.
inline long parse_number(const char *text, char end, long low, long high, const char *setting) {
  int saved_errno = errno;
  errno = 0;
  char *rest = nullptr;
  long number = strtol(text, &rest, 10);
  if (rest == text || (*rest != '\0' && *rest != end) || errno == ERANGE || number < low ||
      number > high) {
    char line[128];
    int len = snprintf(line, sizeof(line), "preload: bad number in %s\n", setting);
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(len));
    (void)ignored;
    abort();
  }
  errno = saved_errno;
  return number;
}

// ChosenCall is the n-th call of a name, counted from 1 as CallCounts counts.
struct ChosenCall {
  char name[64];  // a longer name is cut, and then matches no call
  long call;
};

// parse_call reads "name[:n]" (n defaults to 1) at |list| into |*out| and
// returns what follows the next ',', or null at the end; |setting| names the
// setting in the line of a bad number.
inline const char *parse_call(const char *list, ChosenCall *out, const char *setting) {
  const char *end = strchr(list, ',');
  size_t len = end != nullptr ? static_cast<size_t>(end - list) : strlen(list);
  size_t name_len = 0;
  while (name_len < len && list[name_len] != ':' && name_len + 1 < sizeof(out->name)) {
    out->name[name_len] = list[name_len];
    name_len++;
  }
  out->name[name_len] = '\0';
  out->call = name_len < len && list[name_len] == ':'
                  ? parse_number(list + name_len + 1, ',', 1, LONG_MAX, setting)
                  : 1;
  return end != nullptr ? end + 1 : nullptr;
}

// is_call reports whether the |ordinal|-th call of |name| is |chosen|.
inline bool is_call(const ChosenCall &chosen, const char *name, long ordinal) {
  return ordinal != 0 && chosen.call == ordinal && strcmp(chosen.name, name) == 0;
}

// CallCounts counts the calls of up to |kMaxNames| names. It takes no
// constructor to run, so that it counts from the first call, even one made
// before the library's own initialisation.
template <int kMaxNames>
struct CallCounts {
  struct Counter {
    const char *name;  // lives as long as the process
    long calls;
  };
  Counter counters[kMaxNames];
  int used;

  // count adds one call of |name| and returns its ordinal, from 1; 0 once
  // the table is full, which is_call never chooses.
  long count(const char *name) {
    for (int i = 0; i < used; i++) {
      if (strcmp(counters[i].name, name) == 0) {
        return ++counters[i].calls;
      }
    }
    if (used == kMaxNames) {
      return 0;
    }
    counters[used] = {name, 1};
    return counters[used++].calls;
  }
};

}  // namespace preload

#endif  // KARNOVELT_TESTS_SUPPORT_PRELOAD_CALLS_H

// Reading the numbers in the settings of the tests' preload libraries.
#ifndef KARNOVELT_TESTS_SUPPORT_PRELOAD_NUMBER_H
#define KARNOVELT_TESTS_SUPPORT_PRELOAD_NUMBER_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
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

}  // namespace preload

#endif  // KARNOVELT_TESTS_SUPPORT_PRELOAD_NUMBER_H

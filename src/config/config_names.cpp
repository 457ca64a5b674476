// SPDX-License-Identifier: Apache-2.0
#include "config/config_names.h"

#include <limits.h>

#include "os/text.h"

// Decides which strings may name a configuration; a two-part name is split at its first slash and
// both halves must pass the plain-name test.
static_assert(kMaxNameLen + sizeof(".") + sizeof(".json.") - 2 + 16 <= NAME_MAX,
              "a record's temporary name must fit in a file name");

static_assert(kMaxNameLen == 200, "the rule in words says 200");

const char kNameRule[] =
    "a name is 1 to 200 bytes of UTF-8 without control characters or '/', and does not begin "
    "with '.'";

bool valid_name(const std::string &name) {
  return !name.empty() && name.size() <= kMaxNameLen && name[0] != '.' &&
         name.find('/') == std::string::npos && printable_utf8(name);
}

bool valid_configuration_name(const std::string &name) {
  size_t slash = name.find('/');
  if (slash == std::string::npos) {
    return valid_name(name);
  }
  // "a.d/x" passes with its slash at 3, while ".d/x" leaves no NAME. A second slash falls into X,
  // which valid_name refuses.
  return slash > 2 && name.compare(slash - 2, 2, ".d") == 0 &&
         valid_name(name.substr(0, slash - 2)) && valid_name(name.substr(slash + 1));
}

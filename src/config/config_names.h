// SPDX-License-Identifier: Apache-2.0
// The names that name configurations, the same in every verb: a
// certificate's NAME (NAME.conf and NAME.d) and a drop-in's X (NAME.d/X.conf).
#ifndef KARNOVELT_CONFIG_CONFIG_NAMES_H
#define KARNOVELT_CONFIG_CONFIG_NAMES_H

#include <stddef.h>

#include <string>

// The longest NAME or X. Every file name made from one fits in NAME_MAX,
// the longest being a record's temporary name: ".", X, ".json." and 16
// hexadecimal digits.
inline constexpr size_t kMaxNameLen = 200;

// The rule in words, for the lines that refuse a name.
extern const char kNameRule[];

// valid_name returns true for a NAME or X: 1 to kMaxNameLen bytes of UTF-8
// without control characters (printable_utf8), without '/', and not
// beginning with '.'.
bool valid_name(const std::string &name);

// valid_configuration_name returns true for NAME or NAME.d/X, where NAME and
// X are valid names.
bool valid_configuration_name(const std::string &name);

#endif  // KARNOVELT_CONFIG_CONFIG_NAMES_H

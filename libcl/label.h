// SPDX-License-Identifier: Apache-2.0
// Key labels: what the keyset file can store as the UTF8String of a key.
#ifndef KARNOVELT_LIBCL_LABEL_H
#define KARNOVELT_LIBCL_LABEL_H

#include <stddef.h>

namespace libcl {

inline constexpr size_t kMaxLabelLen = 64;

// valid_label returns true when |label| is 1 to 64 bytes of UTF-8 as RFC 3629
// defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_label(const unsigned char *label, size_t len);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_LABEL_H

// SPDX-License-Identifier: Apache-2.0
#include "label.h"

namespace libcl {

bool valid_label(const unsigned char *label, size_t len) {
  if (len == 0 || len > kMaxLabelLen) {
    return false;
  }
  size_t i = 0;
  while (i < len) {
    unsigned char lead = label[i];
    size_t count;
    unsigned long code;
    unsigned long min;
    if (lead < 0x80) {
      i++;
      continue;
    } else if ((lead & 0xe0) == 0xc0) {
      count = 1, code = lead & 0x1f, min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      count = 2, code = lead & 0x0f, min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      count = 3, code = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (len - i - 1 < count) {
      return false;
    }
    for (size_t k = 1; k <= count; k++) {
      unsigned char next = label[i + k];
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += count + 1;
  }
  return true;
}

}  // namespace libcl

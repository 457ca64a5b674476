// SPDX-License-Identifier: Apache-2.0
#include "os/text.h"

#include <stddef.h>

namespace {

// sequence_length returns the length (1 to 4) of the valid UTF-8 sequence
// that starts at |at| in |text|, with its code point in |*out_code|, or 0 when
// none starts there.
size_t sequence_length(const std::string &text, size_t at, unsigned *out_code) {
  auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned lead = byte(at);
  if (lead < 0x80) {
    *out_code = lead;
    return 1;
  }
  // The lead byte's high bits give the length, its low bits the first bits
  // of the code point; the least code point of each length forbids overlong forms.
  struct Form {
    unsigned mask, value, payload;
    size_t len;
    unsigned least;
  };
  static constexpr Form kForms[] = {
      {0xe0, 0xc0, 0x1f, 2, 0x80}, {0xf0, 0xe0, 0x0f, 3, 0x800}, {0xf8, 0xf0, 0x07, 4, 0x10000}};
  const Form *form = nullptr;
  for (const Form &candidate : kForms) {
    if ((lead & candidate.mask) == candidate.value) {
      form = &candidate;
    }
  }
  if (form == nullptr) {
    return 0;
  }
  size_t len = form->len;
  unsigned code = lead & form->payload;
  if (len > text.size() - at) {
    return 0;
  }
  for (size_t i = 1; i < len; i++) {
    if ((byte(at + i) & 0xc0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  if (code < form->least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  *out_code = code;
  return len;
}

bool is_control(unsigned code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

}  // namespace

bool printable_utf8(const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    unsigned code = 0;
    size_t len = sequence_length(text, at, &code);
    if (len == 0 || is_control(code)) {
      return false;
    }
    at += len;
  }
  return true;
}

std::string printable(const std::string &text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    unsigned code = 0;
    size_t len = sequence_length(text, at, &code);
    if (len != 0 && !is_control(code)) {
      out.append(text, at, len);
      at += len;
      continue;
    }
    // One byte at a time: what follows a broken sequence may be whole.
    auto byte = static_cast<unsigned char>(text[at]);
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
    at += 1;
  }
  return out;
}

// SPDX-License-Identifier: Apache-2.0
#include "der_writer.h"

namespace libcl {

size_t der_header_len(size_t len) {
  size_t count = 0;
  if (len >= 0x80) {
    for (size_t rest = len; rest != 0; rest >>= 8) {
      count++;
    }
  }
  return 2 + count;
}

void der_append(Bytes *out, const unsigned char *bytes, size_t len) { out->append(bytes, len); }

void der_append_header(Bytes *out, unsigned char tag, size_t len) {
  unsigned char header[2 + sizeof(size_t)];
  header[0] = tag;
  size_t header_len = der_header_len(len);
  if (len < 0x80) {
    header[1] = static_cast<unsigned char>(len);
  } else {
    size_t count = header_len - 2;
    header[1] = static_cast<unsigned char>(0x80 | count);
    for (size_t i = 0; i < count; i++) {
      header[header_len - 1 - i] = static_cast<unsigned char>(len >> (8 * i));
    }
  }
  out->append(header, header_len);
}

void der_append_tlv(Bytes *out, unsigned char tag, const unsigned char *contents, size_t len) {
  der_append_header(out, tag, len);
  der_append(out, contents, len);
}

void der_append_tlv(Bytes *out, unsigned char tag, const Bytes &contents) {
  if (!contents.ok()) {
    out->mark_failed();
    return;
  }
  der_append_tlv(out, tag, contents.data(), contents.size());
}

void der_append_integer(Bytes *out, unsigned char tag, const unsigned char *magnitude, size_t len) {
  while (len > 0 && magnitude[0] == 0) {
    magnitude++;
    len--;
  }
  // A leading zero keeps a value whose top bit is set positive.
  bool sign_byte = len == 0 || (magnitude[0] & 0x80) != 0;
  der_append_header(out, tag, len + (sign_byte ? 1 : 0));
  if (sign_byte) {
    out->push_back(0);
  }
  der_append(out, magnitude, len);
}

void der_append_small_integer(Bytes *out, uint64_t value) {
  unsigned char magnitude[sizeof(value)];
  for (size_t i = 0; i < sizeof(value); i++) {
    magnitude[sizeof(value) - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
  }
  der_append_integer(out, kTagInteger, magnitude, sizeof(magnitude));
}

}  // namespace libcl

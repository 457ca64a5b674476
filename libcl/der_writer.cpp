#include "der_writer.h"

namespace libcl {

void der_append(Bytes *out, const unsigned char *bytes, size_t len) {
  out->insert(out->end(), bytes, bytes + len);
}

void der_append_tlv(Bytes *out, unsigned char tag, const unsigned char *contents, size_t len) {
  out->push_back(tag);
  if (len < 0x80) {
    out->push_back(static_cast<unsigned char>(len));
  } else {
    unsigned char length_bytes[sizeof(size_t)];
    size_t count = 0;
    for (size_t rest = len; rest != 0; rest >>= 8) {
      length_bytes[sizeof(length_bytes) - 1 - count] = static_cast<unsigned char>(rest & 0xff);
      count++;
    }
    out->push_back(static_cast<unsigned char>(0x80 | count));
    der_append(out, length_bytes + sizeof(length_bytes) - count, count);
  }
  der_append(out, contents, len);
}

void der_append_tlv(Bytes *out, unsigned char tag, const Bytes &contents) {
  der_append_tlv(out, tag, contents.data(), contents.size());
}

void der_append_integer(Bytes *out, unsigned char tag, const unsigned char *magnitude, size_t len) {
  while (len > 0 && magnitude[0] == 0) {
    magnitude++;
    len--;
  }
  Bytes contents;
  if (len == 0 || (magnitude[0] & 0x80) != 0) {
    contents.push_back(0);
  }
  der_append(&contents, magnitude, len);
  der_append_tlv(out, tag, contents);
  wipe(&contents);
}

void der_append_small_integer(Bytes *out, uint64_t value) {
  unsigned char magnitude[sizeof(value)];
  for (size_t i = 0; i < sizeof(value); i++) {
    magnitude[sizeof(value) - 1 - i] = static_cast<unsigned char>(value >> (8 * i));
  }
  der_append_integer(out, kTagInteger, magnitude, sizeof(magnitude));
}

}  // namespace libcl

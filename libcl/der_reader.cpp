// SPDX-License-Identifier: Apache-2.0
#include "der_reader.h"

#include <string.h>

#include "der_writer.h"

namespace libcl {

bool DerReader::read(unsigned char tag, DerReader *out_contents, DerReader *out_element) {
  if (len_ < 2 || data_[0] != tag) {
    return false;
  }
  size_t header_len = 2;
  size_t contents_len = data_[1];
  if (contents_len >= 0x80) {
    // 0x80 is the indefinite form; more than four length octets would
    // describe more than any file we read.
    size_t count = contents_len & 0x7f;
    if (count == 0 || count > 4 || len_ - 2 < count || data_[2] == 0) {
      return false;
    }
    contents_len = 0;
    for (size_t i = 0; i < count; i++) {
      contents_len = (contents_len << 8) | data_[2 + i];
    }
    if (contents_len < 0x80) {
      return false;
    }
    header_len += count;
  }
  if (contents_len > len_ - header_len) {
    return false;
  }
  *out_contents = DerReader(data_ + header_len, contents_len);
  if (out_element != nullptr) {
    *out_element = DerReader(data_, header_len + contents_len);
  }
  data_ += header_len + contents_len;
  len_ -= header_len + contents_len;
  return true;
}

bool DerReader::expect(const unsigned char *bytes, size_t len) {
  if (len_ < len || memcmp(data_, bytes, len) != 0) {
    return false;
  }
  data_ += len;
  len_ -= len;
  return true;
}

bool DerReader::read_integer(unsigned char tag, DerReader *out_magnitude) {
  DerReader saved = *this;
  DerReader contents;
  if (!read(tag, &contents) || contents.empty() || (contents.data_[0] & 0x80) != 0) {
    *this = saved;
    return false;
  }
  if (contents.len_ > 1 && contents.data_[0] == 0) {
    if ((contents.data_[1] & 0x80) == 0) {
      *this = saved;
      return false;
    }
    contents.data_++;
    contents.len_--;
  }
  *out_magnitude = contents;
  return true;
}

bool DerReader::read_small_integer(uint64_t max, uint64_t *out_value) {
  DerReader saved = *this;
  DerReader magnitude;
  if (!read_integer(kTagInteger, &magnitude) || magnitude.len_ > sizeof(uint64_t)) {
    *this = saved;
    return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < magnitude.len_; i++) {
    value = (value << 8) | magnitude.data_[i];
  }
  if (value > max) {
    *this = saved;
    return false;
  }
  *out_value = value;
  return true;
}

}  // namespace libcl

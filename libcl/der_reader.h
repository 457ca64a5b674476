// SPDX-License-Identifier: Apache-2.0
// A strict DER reader over a borrowed byte range. It accepts only definite
// lengths in their shortest form and reads each element with the one tag the
// caller expects, so BER forms, unknown fields and extra bytes are refused.
#ifndef KARNOVELT_LIBCL_DER_READER_H
#define KARNOVELT_LIBCL_DER_READER_H

#include <stddef.h>
#include <stdint.h>

namespace libcl {

class DerReader {
 public:
  DerReader() = default;
  DerReader(const unsigned char *data, size_t len) : data_(data), len_(len) {}

  const unsigned char *data() const { return data_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

  // peek returns whether the next element has |tag|.
  bool peek(unsigned char tag) const { return len_ > 0 && data_[0] == tag; }

  // read consumes the next element, which must have |tag|, and sets
  // |out_contents| to its contents. When |out_element| is not null it is set
  // to the whole element, header included. It returns false, consuming
  // nothing, when the tag differs or the header is not strict DER.
  bool read(unsigned char tag, DerReader *out_contents, DerReader *out_element = nullptr);

  // expect consumes the next |len| bytes, which must equal |bytes|.
  bool expect(const unsigned char *bytes, size_t len);

  // read_integer consumes an INTEGER under |tag| in minimal form that is not
  // negative, and sets |out_magnitude| to its value without the sign byte.
  bool read_integer(unsigned char tag, DerReader *out_magnitude);

  // read_small_integer reads such an INTEGER of at most |max| into |out_value|.
  bool read_small_integer(uint64_t max, uint64_t *out_value);

 private:
  const unsigned char *data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_DER_READER_H

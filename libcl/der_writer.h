// SPDX-License-Identifier: Apache-2.0
// Appending DER elements to a buffer. Elements are built from the inside
// out: the contents first, then the element that wraps them; a large element
// is written as its header, whose length is computed first, and then its
// contents, so that its contents are not copied once per level. A failed
// allocation marks the buffer failed (see bytes.h), and so does a contents
// buffer that had failed.
#ifndef KARNOVELT_LIBCL_DER_WRITER_H
#define KARNOVELT_LIBCL_DER_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include "bytes.h"

namespace libcl {

// Universal tags, and the context tags that the keyset file uses.
enum : unsigned char {
  kTagBoolean = 0x01,
  kTagInteger = 0x02,
  kTagBitString = 0x03,
  kTagOctetString = 0x04,
  kTagNull = 0x05,
  kTagOid = 0x06,
  kTagUtf8String = 0x0c,
  kTagSequence = 0x30,
  kTagSet = 0x31,
  kTagContextPrimitive = 0x80,    // [n] IMPLICIT over a primitive type: 0x80 + n
  kTagContextConstructed = 0xa0,  // [n] over a constructed type: 0xa0 + n
};

// der_header_len is the size of the tag and length of an element holding
// |len| bytes; der_element_len that of the whole element.
size_t der_header_len(size_t len);
inline size_t der_element_len(size_t len) { return der_header_len(len) + len; }

// der_append appends |len| raw bytes.
void der_append(Bytes *out, const unsigned char *bytes, size_t len);

// der_append_header appends the tag and length of an element of |tag| whose
// |len| bytes of contents the caller appends next.
void der_append_header(Bytes *out, unsigned char tag, size_t len);

// der_append_tlv appends one element of |tag| holding |contents|.
void der_append_tlv(Bytes *out, unsigned char tag, const unsigned char *contents, size_t len);
void der_append_tlv(Bytes *out, unsigned char tag, const Bytes &contents);

// der_append_integer appends a non-negative INTEGER (under |tag|, which may be
// an implicit context tag) whose value is the unsigned big-endian |magnitude|.
void der_append_integer(Bytes *out, unsigned char tag, const unsigned char *magnitude, size_t len);

// der_append_small_integer appends an INTEGER of |value|.
void der_append_small_integer(Bytes *out, uint64_t value);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_DER_WRITER_H

// SPDX-License-Identifier: Apache-2.0
// libcl's DER writer, called directly: the short and long forms of the
// length at their boundaries, INTEGER contents with and without a sign
// byte, and a failed contents buffer that fails what wraps it.
#include <string>

#include <gtest/gtest.h>

#include "der_writer.h"

namespace {

using libcl::Bytes;

// Calls the DER writer directly and compares its bytes with encodings written out by hand. Two
// tables drive the first two tests, one of content lengths and one of INTEGER magnitudes, while
// the last test marks a buffer as failed and follows that state into the element that wraps it.
// Results pass through one conversion to a string, so that a mismatch compares whole encodings,
// zero bytes included.
std::string text(const Bytes &bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

struct HeaderCase {
  size_t len;
  std::string header;  // tag and length of a SEQUENCE of |len| bytes
};

// Rows whose bytes include a zero give their size explicitly, since a plain literal would end at
// the first zero byte. The lengths sit on both sides of each step: 127 fits in one byte, 128 needs
// 81 80, and 256 needs 82 01 00.
const HeaderCase kHeaderCases[] = {
    {0, std::string("\x30\x00", 2)},
    {127, "\x30\x7f"},
    {128, "\x30\x81\x80"},
    {255, "\x30\x81\xff"},
    {256, std::string("\x30\x82\x01\x00", 4)},
    {65535, "\x30\x82\xff\xff"},
    {65536, std::string("\x30\x83\x01\x00\x00", 5)},
};

TEST(DerWriter, LengthsTakeTheShortFormBelow128AndTheFewestLengthBytesFrom128On) {
  for (const HeaderCase &c : kHeaderCases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(libcl::der_header_len(c.len), c.header.size());
    EXPECT_EQ(libcl::der_element_len(c.len), c.header.size() + c.len);

    Bytes header;
    libcl::der_append_header(&header, libcl::kTagSequence, c.len);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(text(header), c.header);

    std::string contents(c.len, 'c');
    Bytes element;
    libcl::der_append_tlv(&element, libcl::kTagSequence,
                          reinterpret_cast<const unsigned char *>(contents.data()),
                          contents.size());
    ASSERT_TRUE(element.ok());
    EXPECT_EQ(text(element), c.header + contents);
  }
}

struct IntegerCase {
  const char *name;
  std::string magnitude;
  std::string encoding;
};

// A magnitude is unsigned, so a set top bit calls for a leading 00, which counts towards the
// length: 127 bytes of 80 become 128 and tip the length into the long form.
std::vector<IntegerCase> integer_cases() {
  std::string high_127(127, '\x80');
  std::string low_128(128, '\x7f');
  return {
      {"empty", "", std::string("\x02\x01\x00", 3)},
      {"zero bytes only", std::string(3, '\0'), std::string("\x02\x01\x00", 3)},
      {"top bit clear", "\x7f", "\x02\x01\x7f"},
      {"top bit set", "\x80", std::string("\x02\x02\x00\x80", 4)},
      {"leading zeros dropped, sign byte kept", std::string("\x00\x00\x80", 3),
       std::string("\x02\x02\x00\x80", 4)},
      {"127 bytes and a sign byte: 128", high_127, std::string("\x02\x81\x80\x00", 4) + high_127},
      {"128 bytes without a sign byte", low_128, "\x02\x81\x80" + low_128},
  };
}

TEST(DerWriter, IntegersAreMinimalAndNonNegative) {
  for (const IntegerCase &c : integer_cases()) {
    SCOPED_TRACE(c.name);
    Bytes out;
    libcl::der_append_integer(&out, libcl::kTagInteger,
                              reinterpret_cast<const unsigned char *>(c.magnitude.data()),
                              c.magnitude.size());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(text(out), c.encoding);
  }
  Bytes iterations;
  // 600000 is 0x0927C0; its top byte 09 has a clear top bit, so three bytes suffice without a sign
  // byte.
  libcl::der_append_small_integer(&iterations, 600000);
  EXPECT_EQ(text(iterations), "\x02\x03\x09\x27\xc0");
}

TEST(DerWriter, FailedContentsFailTheElementThatWrapsThem) {
  Bytes contents;
  contents.push_back(1);
  contents.mark_failed();
  Bytes element;
  libcl::der_append_tlv(&element, libcl::kTagSequence, contents);
  EXPECT_FALSE(element.ok());
  // Later appends are ignored, so that one check at the end sees the failure.
  libcl::der_append_header(&element, libcl::kTagSequence, 0);
  EXPECT_FALSE(element.ok());
  // A failed buffer reports no bytes, so a partial element cannot pass for output.
  EXPECT_EQ(element.size(), 0U);
}

}  // namespace

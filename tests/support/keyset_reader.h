// SPDX-License-Identifier: Apache-2.0
// A reader of our own for keyset files, independent of libcl: it walks the
// DER layout to the pieces that stock tools can check.
#ifndef KARNOVELT_TESTS_SUPPORT_KEYSET_READER_H
#define KARNOVELT_TESTS_SUPPORT_KEYSET_READER_H

#include <stddef.h>

#include <string>
#include <vector>

namespace test {

// der_length returns the DER length octets for |len| bytes of contents;
// der_tlv encodes one whole element.
std::string der_length(size_t len);
std::string der_tlv(unsigned char tag, const std::string &contents);

// cms_envelope returns the keyset's protected key as a CMS ContentInfo of
// type envelopedData, which `openssl cms -decrypt` reads. Throws on a file
// that does not have the keyset layout.
std::string cms_envelope(const std::string &keyset);

// stored_certificates returns the DER of each certificate object, in order.
std::vector<std::string> stored_certificates(const std::string &keyset);

// decrypt_stored_key decrypts the protected key with the stock openssl
// command and returns the eight integers of the plaintext, as unsigned
// big-endian magnitudes, in stored order (as RsaComponents::in_keyset_order
// lists them). |scratch| is a directory for working files.
std::vector<std::string> decrypt_stored_key(const std::string &keyset, const std::string &password,
                                            const std::string &scratch);

}  // namespace test

#endif  // KARNOVELT_TESTS_SUPPORT_KEYSET_READER_H

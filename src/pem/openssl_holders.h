// SPDX-License-Identifier: Apache-2.0
// Owning holders for the short-lived working objects of the PEM intake.
// OpenSSL 3 offers no owning wrappers of its own; each holder here releases
// its object with the matching free function when it goes out of scope, and
// releases nothing when it holds null.
#ifndef KARNOVELT_PEM_OPENSSL_HOLDERS_H
#define KARNOVELT_PEM_OPENSSL_HOLDERS_H

#include <stdio.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace pem_internal {

struct FileCloser {
  // A close that reports failure is of no interest to a stream opened for
  // reading: its data has been read already.
  void operator()(FILE *file) const { (void)fclose(file); }
};

struct X509StackFreer {
  void operator()(STACK_OF(X509) * list) const { sk_X509_pop_free(list, X509_free); }
};

struct PkeyFreer {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};

struct Pkcs7Freer {
  void operator()(PKCS7 *pkcs7) const { PKCS7_free(pkcs7); }
};

// ScopedFILE closes its stream.
using ScopedFILE = std::unique_ptr<FILE, FileCloser>;
// ScopedX509Stack releases its list together with every certificate in it.
using ScopedX509Stack = std::unique_ptr<STACK_OF(X509), X509StackFreer>;
using ScopedEVP_PKEY = std::unique_ptr<EVP_PKEY, PkeyFreer>;
using ScopedPKCS7 = std::unique_ptr<PKCS7, Pkcs7Freer>;

}  // namespace pem_internal

#endif  // KARNOVELT_PEM_OPENSSL_HOLDERS_H

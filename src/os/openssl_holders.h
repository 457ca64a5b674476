// SPDX-License-Identifier: Apache-2.0
// Owning holders for OpenSSL's objects, for every room and the tests.
// OpenSSL 3 offers no owning wrappers of its own: ossl::UniquePtr<T> releases
// its object with T's free function when it goes out of scope, and releases
// nothing when it holds null. Hand an object out with release() only once
// everything has succeeded.
#ifndef KARNOVELT_OS_OPENSSL_HOLDERS_H
#define KARNOVELT_OS_OPENSSL_HOLDERS_H

#include <stdio.h>

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace ossl {

template <typename T>
struct Free;

template <>
struct Free<X509> {
  void operator()(X509 *object) const { X509_free(object); }
};
// A list of certificates is released together with every certificate in it.
template <>
struct Free<STACK_OF(X509)> {
  void operator()(STACK_OF(X509) * list) const { sk_X509_pop_free(list, X509_free); }
};
template <>
struct Free<EVP_PKEY> {
  void operator()(EVP_PKEY *object) const { EVP_PKEY_free(object); }
};
template <>
struct Free<PKCS7> {
  void operator()(PKCS7 *object) const { PKCS7_free(object); }
};
template <>
struct Free<BIO> {
  void operator()(BIO *object) const { BIO_free(object); }
};
template <>
struct Free<BIGNUM> {
  void operator()(BIGNUM *object) const { BN_free(object); }
};
template <>
struct Free<EVP_MD_CTX> {
  void operator()(EVP_MD_CTX *object) const { EVP_MD_CTX_free(object); }
};
// Text that OpenSSL allocated (BN_bn2hex, X509_NAME_oneline and the like).
template <>
struct Free<char> {
  void operator()(char *text) const { OPENSSL_free(text); }
};
// A close that reports failure is of no interest to a stream opened for
// reading: its data has been read already.
template <>
struct Free<FILE> {
  void operator()(FILE *file) const { (void)fclose(file); }
};

template <typename T>
using UniquePtr = std::unique_ptr<T, Free<T>>;

}  // namespace ossl

#endif  // KARNOVELT_OS_OPENSSL_HOLDERS_H

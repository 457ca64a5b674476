// SPDX-License-Identifier: Apache-2.0
// Our own declarations of the cryptlib interface that karnovelt uses: the
// handle and status types, the constants the converter passes, the RSA
// key-component record and the 13 entry points. The converter resolves the
// entry points at run time; libcl/ implements them. Both include this header,
// so a signature that drifts on either side breaks the build.
#ifndef KARNOVELT_CRYPTLIB_INTERFACE_H
#define KARNOVELT_CRYPTLIB_INTERFACE_H

#include <stdint.h>

extern "C" {

// Handles and statuses are signed 32-bit integers; a status of CRYPT_OK is
// success and any other value is failure.
typedef int32_t CRYPT_HANDLE;
typedef int32_t CRYPT_CONTEXT;
typedef int32_t CRYPT_CERTIFICATE;
typedef int32_t CRYPT_KEYSET;
typedef int32_t CRYPT_USER;
typedef int32_t CRYPT_ATTRIBUTE_TYPE;
typedef int32_t CRYPT_ALGO_TYPE;
typedef int32_t CRYPT_KEYSET_TYPE;
typedef int32_t CRYPT_KEYOPT_TYPE;
typedef int32_t CRYPT_KEYID_TYPE;

enum : int32_t {
  CRYPT_OK = 0,
  // The user argument of every call, the object of a global query, and our
  // own mark for a handle variable that holds no object.
  CRYPT_UNUSED = -101,

  CRYPT_ALGO_RSA = 101,

  CRYPT_OPTION_INFO_MAJORVERSION = 103,
  CRYPT_OPTION_INFO_MINORVERSION = 104,
  CRYPT_OPTION_INFO_STEPPING = 105,

  CRYPT_CTXINFO_KEY_COMPONENTS = 1013,
  CRYPT_CTXINFO_LABEL = 1016,

  CRYPT_KEYSET_FILE = 1,

  CRYPT_KEYOPT_READONLY = 1,
  CRYPT_KEYOPT_CREATE = 2,

  CRYPT_KEYID_NAME = 1,
};

// Size of one magnitude slot of the key-component record: 4096 bits.
enum : int32_t { CRYPT_MAX_PKCSIZE = 512 };

// The RSA key-component record. Each slot holds an unsigned big-endian
// magnitude from its first byte on, without leading zero bytes; each length
// field holds the value's number of significant bits.
struct CRYPT_PKCINFO_RSA {
  int32_t isPublicKey;
  unsigned char n[CRYPT_MAX_PKCSIZE];
  int32_t nLen;
  unsigned char e[CRYPT_MAX_PKCSIZE];
  int32_t eLen;
  unsigned char d[CRYPT_MAX_PKCSIZE];
  int32_t dLen;
  unsigned char p[CRYPT_MAX_PKCSIZE];
  int32_t pLen;
  unsigned char q[CRYPT_MAX_PKCSIZE];
  int32_t qLen;
  unsigned char u[CRYPT_MAX_PKCSIZE];  // q^-1 mod p
  int32_t uLen;
  unsigned char e1[CRYPT_MAX_PKCSIZE];  // d mod (p-1)
  int32_t e1Len;
  unsigned char e2[CRYPT_MAX_PKCSIZE];  // d mod (q-1)
  int32_t e2Len;
};

// CRYPT_ENTRY_POINTS(X) calls X(name, id) for each of the 13 entry points, in
// the order in which the converter resolves them: |name| is the exported
// function, |id| a short lower-case name for tables indexed by entry point.
// The converter's table of addresses, libcl's export list and its test
// profile's names are all made from this one list.
#define CRYPT_ENTRY_POINTS(X)                      \
  X(cryptInit, init)                               \
  X(cryptEnd, end)                                 \
  X(cryptGetAttribute, get_attribute)              \
  X(cryptCreateContext, create_context)            \
  X(cryptSetAttributeString, set_attribute_string) \
  X(cryptImportCert, import_cert)                  \
  X(cryptKeysetOpen, keyset_open)                  \
  X(cryptAddPrivateKey, add_private_key)           \
  X(cryptAddPublicKey, add_public_key)             \
  X(cryptKeysetClose, keyset_close)                \
  X(cryptDestroyContext, destroy_context)          \
  X(cryptDestroyCert, destroy_cert)                \
  X(cryptGetPrivateKey, get_private_key)

int cryptInit(void);
int cryptEnd(void);
int cryptGetAttribute(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute, int *out_value);
int cryptCreateContext(CRYPT_CONTEXT *out_context, CRYPT_USER user, CRYPT_ALGO_TYPE algorithm);
int cryptSetAttributeString(CRYPT_HANDLE object, CRYPT_ATTRIBUTE_TYPE attribute, const void *value,
                            int value_len);
int cryptImportCert(const void *encoded, int encoded_len, CRYPT_USER user,
                    CRYPT_CERTIFICATE *out_certificate);
int cryptKeysetOpen(CRYPT_KEYSET *out_keyset, CRYPT_USER user, CRYPT_KEYSET_TYPE keyset_type,
                    const char *name, CRYPT_KEYOPT_TYPE options);
int cryptAddPrivateKey(CRYPT_KEYSET keyset, CRYPT_HANDLE key, const char *password);
int cryptAddPublicKey(CRYPT_KEYSET keyset, CRYPT_CERTIFICATE certificate);
int cryptKeysetClose(CRYPT_KEYSET keyset);
int cryptDestroyContext(CRYPT_CONTEXT context);
int cryptDestroyCert(CRYPT_CERTIFICATE certificate);
int cryptGetPrivateKey(CRYPT_KEYSET keyset, CRYPT_CONTEXT *out_context,
                       CRYPT_KEYID_TYPE key_id_type, const void *key_id, const char *password);

}  // extern "C"

static_assert(sizeof(CRYPT_PKCINFO_RSA) == 4132, "the key-component record is 4132 bytes");

#endif  // KARNOVELT_CRYPTLIB_INTERFACE_H

// SPDX-License-Identifier: Apache-2.0
// Keyset objects: a keyset file being created, which is written whole when it
// is closed, or one opened read-only, which is parsed when it is opened.
#ifndef KARNOVELT_LIBCL_KEYSET_H
#define KARNOVELT_LIBCL_KEYSET_H

#include "cryptlib_interface.h"

namespace libcl {

// open_keyset opens the file keyset |name|: CRYPT_KEYOPT_CREATE creates it,
// new and empty; CRYPT_KEYOPT_READONLY reads and checks it. It writes the
// handle to |out_keyset| and returns CRYPT_OK, or a failure status.
int open_keyset(CRYPT_KEYSET *out_keyset, CRYPT_KEYSET_TYPE keyset_type, const char *name,
                CRYPT_KEYOPT_TYPE options);

// add_private_key protects the key and label of |context| with |password|
// in the keyset being created. A keyset takes one key. It returns CRYPT_OK or
// a failure status; the password and key are wiped from every buffer used.
int add_private_key(CRYPT_KEYSET keyset, CRYPT_HANDLE context, const char *password);

// add_certificates adds the chain of |certificate|, whose first certificate
// must hold the public half of the keyset's key. It returns CRYPT_OK or a
// failure status.
int add_certificates(CRYPT_KEYSET keyset, CRYPT_CERTIFICATE certificate);

// close_keyset releases |keyset|. A keyset being created is written to its
// file and flushed to disk first; that fails when the keyset lacks its key or
// certificates or when a write fails, and the object is released all the same.
// It returns CRYPT_OK, or kStatusBadHandle and changes nothing, or another
// failure status.
int close_keyset(CRYPT_KEYSET keyset);

// get_private_key finds the key stored under the label |key_id| in the
// read-only |keyset|, opens it with |password| and writes a new context
// holding it to |out_context|. It returns CRYPT_OK or a failure status.
int get_private_key(CRYPT_KEYSET keyset, CRYPT_CONTEXT *out_context, CRYPT_KEYID_TYPE key_id_type,
                    const void *key_id, const char *password);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_KEYSET_H

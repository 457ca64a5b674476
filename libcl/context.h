// SPDX-License-Identifier: Apache-2.0
// RSA contexts: a label and a private key, as the caller loads them or as a
// keyset gives them back.
#ifndef KARNOVELT_LIBCL_CONTEXT_H
#define KARNOVELT_LIBCL_CONTEXT_H

#include <stddef.h>

#include "cryptlib_interface.h"
#include "label.h"
#include "objects.h"

namespace libcl {

struct ContextObject : Object {
  ContextObject();
  ~ContextObject();

  bool has_label = false;
  unsigned char label[kMaxLabelLen];
  size_t label_len = 0;
  bool has_key = false;
  CRYPT_PKCINFO_RSA key;  // a copy of the caller's record, checked
};

// create_context makes an empty RSA context for |algorithm|, which must be
// CRYPT_ALGO_RSA, and writes its handle to |out_context|. It returns CRYPT_OK
// or a failure status.
int create_context(CRYPT_CONTEXT *out_context, CRYPT_ALGO_TYPE algorithm);

// set_context_string copies a label (CRYPT_CTXINFO_LABEL) or a key-component
// record (CRYPT_CTXINFO_KEY_COMPONENTS) into the context |handle|. Each may be
// set once. It returns CRYPT_OK, or a failure status and changes nothing.
int set_context_string(CRYPT_HANDLE handle, CRYPT_ATTRIBUTE_TYPE attribute, const void *value,
                       int value_len);

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_CONTEXT_H

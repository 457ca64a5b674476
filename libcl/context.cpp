// SPDX-License-Identifier: Apache-2.0
#include "context.h"

#include <string.h>

#include <openssl/crypto.h>

#include "rsa_key.h"
#include "status.h"

namespace libcl {

ContextObject::ContextObject() : Object(ObjectKind::context, destroy_as<ContextObject>) {
  memset(label, 0, sizeof(label));
  memset(&key, 0, sizeof(key));
}

ContextObject::~ContextObject() {
  OPENSSL_cleanse(label, sizeof(label));
  OPENSSL_cleanse(&key, sizeof(key));
}

int create_context(CRYPT_CONTEXT *out_context, CRYPT_ALGO_TYPE algorithm) {
  if (out_context == nullptr || algorithm != CRYPT_ALGO_RSA) {
    return kStatusBadArgument;
  }
  auto *context = new_object<ContextObject>();
  if (context == nullptr) {
    return kStatusNoMemory;
  }
  return add_object(context, out_context);
}

namespace {

int set_label(ContextObject *context, const void *value, int value_len) {
  const auto *label = static_cast<const unsigned char *>(value);
  if (value_len <= 0 || !valid_label(label, static_cast<size_t>(value_len))) {
    return kStatusBadArgument;
  }
  if (context->has_label) {
    return kStatusState;
  }
  memcpy(context->label, label, static_cast<size_t>(value_len));
  context->label_len = static_cast<size_t>(value_len);
  context->has_label = true;
  return CRYPT_OK;
}

int set_key(ContextObject *context, const void *value, int value_len) {
  if (value_len != static_cast<int>(sizeof(CRYPT_PKCINFO_RSA))) {
    return kStatusBadArgument;
  }
  if (context->has_key) {
    return kStatusState;
  }
  // Checked in the context's own copy, which the caller cannot change.
  memcpy(&context->key, value, sizeof(context->key));
  int status = check_rsa_record(context->key);
  if (status != CRYPT_OK) {
    OPENSSL_cleanse(&context->key, sizeof(context->key));
    return status;
  }
  context->has_key = true;
  return CRYPT_OK;
}

}  // namespace

int set_context_string(CRYPT_HANDLE handle, CRYPT_ATTRIBUTE_TYPE attribute, const void *value,
                       int value_len) {
  auto *context = static_cast<ContextObject *>(find_object(handle, ObjectKind::context));
  if (context == nullptr) {
    return kStatusBadHandle;
  }
  if (value == nullptr) {
    return kStatusBadArgument;
  }
  switch (attribute) {
    case CRYPT_CTXINFO_LABEL:
      return set_label(context, value, value_len);
    case CRYPT_CTXINFO_KEY_COMPONENTS:
      return set_key(context, value, value_len);
    default:
      return kStatusBadArgument;
  }
}

}  // namespace libcl

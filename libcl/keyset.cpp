#include "keyset.h"

#include <string.h>
#include <unistd.h>

#include <new>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "context.h"
#include "keyset_file.h"
#include "objects.h"
#include "password_envelope.h"
#include "pkcs15_file.h"
#include "profile.h"
#include "rsa_key.h"
#include "status.h"

namespace libcl {

namespace {

struct KeysetObject : Object {
  KeysetObject() : Object(ObjectKind::keyset) {}
  ~KeysetObject() override {
    if (fd >= 0) {
      close(fd);
    }
  }

  bool read_only = false;
  // Being created: the open file, and the encoded objects added so far.
  int fd = -1;
  Bytes public_key;  // DER RSAPublicKey of the key added
  Bytes private_key_object;
  Bytes certificate_objects;
  // Read-only: the parsed file.
  ParsedKeyset parsed;
};

KeysetObject *find_keyset(CRYPT_KEYSET handle) {
  return static_cast<KeysetObject *>(find_object(handle, ObjectKind::keyset));
}

void key_id(const Bytes &public_key, unsigned char *out_id) {
  SHA1(public_key.data(), public_key.size(), out_id);
}

int open_read_only(KeysetObject *keyset, const char *name) {
  Bytes file;
  if (read_keyset_file(name, &file) != 1) {
    return kStatusIo;
  }
  if (parse_keyset_file(file.data(), file.size(), &keyset->parsed) != 1) {
    return kStatusBadData;
  }
  keyset->read_only = true;
  return CRYPT_OK;
}

// read_back_key opens the stored key with |password| into |out_key| and
// checks it against the file: a consistent key of the stated length whose
// iD is the stored one.
int read_back_key(const ParsedKeyset &parsed, const char *password, CRYPT_PKCINFO_RSA *out_key) {
  Bytes plaintext;
  int status = open_envelope(parsed.envelope, password, strlen(password), &plaintext);
  if (status != CRYPT_OK) {
    return status;
  }
  int decoded = rsa_record_from_der(plaintext.data(), plaintext.size(), out_key);
  wipe(&plaintext);
  if (decoded != 1 || check_rsa_record(*out_key) != 1 || out_key->nLen != parsed.modulus_bits) {
    return kStatusBadData;
  }
  Bytes public_key;
  unsigned char id[kIdLen];
  rsa_public_key_der(*out_key, &public_key);
  key_id(public_key, id);
  if (CRYPTO_memcmp(id, parsed.key_id, kIdLen) != 0) {
    return kStatusBadData;
  }
  return CRYPT_OK;
}

}  // namespace

int open_keyset(CRYPT_KEYSET *out_keyset, CRYPT_KEYSET_TYPE keyset_type, const char *name,
                CRYPT_KEYOPT_TYPE options) {
  if (out_keyset == nullptr || keyset_type != CRYPT_KEYSET_FILE || name == nullptr ||
      name[0] == '\0' || (options != CRYPT_KEYOPT_CREATE && options != CRYPT_KEYOPT_READONLY)) {
    return kStatusBadArgument;
  }
  auto *keyset = new (std::nothrow) KeysetObject;
  if (keyset == nullptr) {
    return kStatusFull;
  }
  int status = CRYPT_OK;
  if (options == CRYPT_KEYOPT_CREATE) {
    keyset->fd = create_keyset_file(name);
    if (keyset->fd < 0) {
      status = kStatusIo;
    }
  } else {
    status = open_read_only(keyset, name);
  }
  if (status != CRYPT_OK) {
    delete keyset;
    return status;
  }
  return add_object(keyset, out_keyset);
}

int add_private_key(CRYPT_KEYSET handle, CRYPT_HANDLE context_handle, const char *password) {
  KeysetObject *keyset = find_keyset(handle);
  auto *context = static_cast<ContextObject *>(find_object(context_handle, ObjectKind::context));
  if (keyset == nullptr || context == nullptr) {
    return kStatusBadHandle;
  }
  if (password == nullptr || password[0] == '\0') {
    return kStatusBadArgument;
  }
  if (keyset->read_only || !keyset->private_key_object.empty() || !context->has_label ||
      !context->has_key) {
    return kStatusState;
  }
  Bytes plaintext;
  rsa_private_key_object_der(context->key, &plaintext);
  Bytes envelope;
  int sealed =
      seal_envelope(plaintext, password, strlen(password), profile_write_iterations(), &envelope);
  wipe(&plaintext);
  if (sealed != 1) {
    return kStatusFailed;
  }
  rsa_public_key_der(context->key, &keyset->public_key);
  unsigned char id[kIdLen];
  key_id(keyset->public_key, id);
  append_private_key_object(context->label, context->label_len, id, envelope, context->key.nLen,
                            &keyset->private_key_object);
  return CRYPT_OK;
}

int add_certificates(CRYPT_KEYSET handle, CRYPT_CERTIFICATE certificate_handle) {
  KeysetObject *keyset = find_keyset(handle);
  auto *certificate =
      static_cast<CertificateObject *>(find_object(certificate_handle, ObjectKind::certificate));
  if (keyset == nullptr || certificate == nullptr) {
    return kStatusBadHandle;
  }
  if (keyset->read_only || keyset->private_key_object.empty() ||
      !keyset->certificate_objects.empty()) {
    return kStatusState;
  }
  const StoredCertificate &leaf = certificate->chain[0];
  if (!leaf.rsa_key || leaf.key_bits != keyset->public_key) {
    return kStatusBadData;
  }
  for (size_t i = 0; i < certificate->chain.size(); i++) {
    append_certificate_object(certificate->chain[i], i > 0, &keyset->certificate_objects);
  }
  return CRYPT_OK;
}

int close_keyset(CRYPT_KEYSET handle) {
  KeysetObject *keyset = find_keyset(handle);
  if (keyset == nullptr) {
    return kStatusBadHandle;
  }
  int status = CRYPT_OK;
  if (!keyset->read_only) {
    if (keyset->private_key_object.empty() || keyset->certificate_objects.empty()) {
      status = kStatusState;
    } else {
      Bytes file;
      build_keyset_file(keyset->private_key_object, keyset->certificate_objects, &file);
      int fd = keyset->fd;
      keyset->fd = -1;
      if (write_keyset_file(fd, file) != 1) {
        status = kStatusIo;
      }
    }
  }
  destroy_object(handle, ObjectKind::keyset);
  return status;
}

int get_private_key(CRYPT_KEYSET handle, CRYPT_CONTEXT *out_context, CRYPT_KEYID_TYPE key_id_type,
                    const void *key_id_value, const char *password) {
  KeysetObject *keyset = find_keyset(handle);
  if (keyset == nullptr) {
    return kStatusBadHandle;
  }
  if (out_context == nullptr || key_id_type != CRYPT_KEYID_NAME || key_id_value == nullptr ||
      password == nullptr || password[0] == '\0') {
    return kStatusBadArgument;
  }
  if (!keyset->read_only) {
    return kStatusState;
  }
  const ParsedKeyset &parsed = keyset->parsed;
  const char *label = static_cast<const char *>(key_id_value);
  size_t label_len = strnlen(label, kMaxLabelLen + 1);
  if (label_len != parsed.label_len || memcmp(label, parsed.label, label_len) != 0) {
    return kStatusNotFound;
  }
  auto *context = new (std::nothrow) ContextObject;
  if (context == nullptr) {
    return kStatusFull;
  }
  int status = read_back_key(parsed, password, &context->key);
  if (status != CRYPT_OK) {
    delete context;
    return status;
  }
  context->has_key = true;
  memcpy(context->label, parsed.label, parsed.label_len);
  context->label_len = parsed.label_len;
  context->has_label = true;
  return add_object(context, out_context);
}

}  // namespace libcl

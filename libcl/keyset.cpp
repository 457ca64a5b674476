// SPDX-License-Identifier: Apache-2.0
#include "keyset.h"

#include <string.h>
#include <unistd.h>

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
  KeysetObject() : Object(ObjectKind::keyset, destroy_as<KeysetObject>) {}
  ~KeysetObject() {
    if (fd >= 0) {
      close(fd);
    }
    release_chain(chain);
  }

  bool read_only = false;
  // Being created: the open file, and the encoded objects added so far.
  int fd = -1;
  Bytes public_key;  // DER RSAPublicKey of the key added
  Bytes private_key_object;
  Chain *chain = nullptr;  // shared with the certificate object it came from
  // Read-only: the parsed file.
  ParsedKeyset parsed;
};

KeysetObject *find_keyset(CRYPT_KEYSET handle) {
  return static_cast<KeysetObject *>(find_object(handle, ObjectKind::keyset));
}

// key_id writes the iD of the key whose DER RSAPublicKey is |public_key|. It
// returns CRYPT_OK, or a failure status when the encoding or the digest
// failed.
int key_id(const Bytes &public_key, unsigned char *out_id) {
  if (!public_key.ok()) {
    return kStatusNoMemory;
  }
  if (SHA1(public_key.data(), public_key.size(), out_id) == nullptr) {
    return kStatusCrypto;
  }
  return CRYPT_OK;
}

int open_read_only(KeysetObject *keyset, const char *name) {
  Bytes file;
  int status = read_keyset_file(name, &file);
  if (status != CRYPT_OK) {
    return status;
  }
  status = parse_keyset_file(file.data(), file.size(), &keyset->parsed);
  // The file is released here, before the key is read back.
  if (status != CRYPT_OK) {
    return status;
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
  if (decoded != 1 || out_key->nLen != parsed.modulus_bits) {
    return kStatusBadData;
  }
  status = check_rsa_record(*out_key);
  if (status != CRYPT_OK) {
    return status;
  }
  Bytes public_key;
  unsigned char id[kIdLen];
  rsa_public_key_der(*out_key, &public_key);
  status = key_id(public_key, id);
  if (status != CRYPT_OK) {
    return status;
  }
  if (CRYPTO_memcmp(id, parsed.key_id, kIdLen) != 0) {
    return kStatusBadData;
  }
  return CRYPT_OK;
}

// write_file writes the keyset file to |fd| piece by piece: the frame, the
// key object, and each certificate object as its header and the
// certificate's DER, which is not copied. It returns CRYPT_OK, kStatusIo or
// kStatusNoMemory; |fd| is closed.
int write_file(int fd, const Bytes &key_object, const List<StoredCertificate> &chain) {
  size_t certificates_len = 0;
  for (size_t i = 0; i < chain.size(); i++) {
    certificates_len += certificate_object_len(chain[i], i > 0);
  }
  Bytes head;
  Bytes middle;
  keyset_file_frame(key_object.size(), certificates_len, &head, &middle);
  bool memory = head.ok() && middle.ok();
  int written = memory && write_keyset_bytes(fd, head) == 1 &&
                write_keyset_bytes(fd, key_object) == 1 && write_keyset_bytes(fd, middle) == 1;
  for (size_t i = 0; i < chain.size() && written == 1; i++) {
    Bytes header;
    append_certificate_object_header(chain[i], i > 0, &header);
    memory = header.ok();
    written =
        memory && write_keyset_bytes(fd, header) == 1 && write_keyset_bytes(fd, chain[i].der) == 1;
  }
  if (finish_keyset_file(fd, written) != 1) {
    return memory ? kStatusIo : kStatusNoMemory;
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
  auto *keyset = new_object<KeysetObject>();
  if (keyset == nullptr) {
    return kStatusNoMemory;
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
    delete_object(keyset);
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
  Bytes public_key;
  unsigned char id[kIdLen];
  rsa_public_key_der(context->key, &public_key);
  int status = key_id(public_key, id);
  if (status != CRYPT_OK) {
    return status;
  }
  Bytes plaintext;
  rsa_private_key_object_der(context->key, &plaintext);
  if (!plaintext.ok()) {
    return kStatusNoMemory;
  }
  Bytes envelope;
  status =
      seal_envelope(plaintext, password, strlen(password), profile_write_iterations(), &envelope);
  wipe(&plaintext);
  if (status != CRYPT_OK) {
    return status;
  }
  Bytes key_object;
  append_private_key_object(context->label, context->label_len, id, envelope, context->key.nLen,
                            &key_object);
  if (!key_object.ok()) {
    return kStatusNoMemory;
  }
  keyset->public_key = std::move(public_key);
  keyset->private_key_object = std::move(key_object);
  return CRYPT_OK;
}

int add_certificates(CRYPT_KEYSET handle, CRYPT_CERTIFICATE certificate_handle) {
  KeysetObject *keyset = find_keyset(handle);
  auto *certificate =
      static_cast<CertificateObject *>(find_object(certificate_handle, ObjectKind::certificate));
  if (keyset == nullptr || certificate == nullptr) {
    return kStatusBadHandle;
  }
  if (keyset->read_only || keyset->private_key_object.empty() || keyset->chain != nullptr) {
    return kStatusState;
  }
  const StoredCertificate &leaf = certificate->chain->certificates[0];
  if (!leaf.rsa_key || !leaf.key_bits.equals(keyset->public_key)) {
    return kStatusBadData;
  }
  keyset->chain = share_chain(certificate->chain);
  return CRYPT_OK;
}

int close_keyset(CRYPT_KEYSET handle) {
  KeysetObject *keyset = find_keyset(handle);
  if (keyset == nullptr) {
    return kStatusBadHandle;
  }
  int status = CRYPT_OK;
  if (!keyset->read_only) {
    if (keyset->private_key_object.empty() || keyset->chain == nullptr) {
      status = kStatusState;
    } else {
      int fd = keyset->fd;
      keyset->fd = -1;
      status = write_file(fd, keyset->private_key_object, keyset->chain->certificates);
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
  auto *context = new_object<ContextObject>();
  if (context == nullptr) {
    return kStatusNoMemory;
  }
  int status = read_back_key(parsed, password, &context->key);
  if (status != CRYPT_OK) {
    delete_object(context);
    return status;
  }
  context->has_key = true;
  memcpy(context->label, parsed.label, parsed.label_len);
  context->label_len = parsed.label_len;
  context->has_label = true;
  return add_object(context, out_context);
}

}  // namespace libcl

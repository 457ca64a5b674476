// SPDX-License-Identifier: Apache-2.0
#include "driver/run_state.h"

#include <string.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "keyset/library.h"

void init_run_state(RunState *state) {
  state->options = ConversionOptions{};
  memset(state->keyset_password.bytes, 0, sizeof(state->keyset_password.bytes));
  memset(state->input_passphrase.bytes, 0, sizeof(state->input_passphrase.bytes));
  state->decoded_key = nullptr;
  state->certificate_blob = CertificateBlob{nullptr, 0};
  init_staging_directory(&state->staging);
  state->handles = CryptHandles{CRYPT_UNUSED, CRYPT_UNUSED, CRYPT_UNUSED, CRYPT_UNUSED};
  state->cryptlib_initialised = false;
  state->unclosed_key_fd = -1;
  state->exit_status = 2;
}

void final_cleanup(RunState *state) {
  // A key file refused by its status is closed only after its failure line.
  if (state->unclosed_key_fd >= 0) {
    close(state->unclosed_key_fd);
    state->unclosed_key_fd = -1;
  }
  EVP_PKEY_free(state->decoded_key);
  state->decoded_key = nullptr;
  // Certificates are public: released, not wiped.
  OPENSSL_free(state->certificate_blob.der);
  state->certificate_blob = CertificateBlob{nullptr, 0};
  OPENSSL_cleanse(&state->rsa_record, sizeof(state->rsa_record));
  OPENSSL_cleanse(state->keyset_password.bytes, sizeof(state->keyset_password.bytes));
  OPENSSL_cleanse(state->input_passphrase.bytes, sizeof(state->input_passphrase.bytes));
  // Last, so that cryptEnd, called by the cryptlib clean-up, precedes the unloading.
  unload_library();
}

// SPDX-License-Identifier: Apache-2.0
// The storage that the driver owns for the whole run, and its final clean-up.
#ifndef KARNOVELT_DRIVER_RUN_STATE_H
#define KARNOVELT_DRIVER_RUN_STATE_H

#include <openssl/evp.h>

#include "karnovelt.h"
#include "publish/staging.h"

struct RunState {
  RunState() = default;
  RunState(const RunState &) = delete;
  RunState &operator=(const RunState &) = delete;

  ConversionOptions options;
  SecretBuffer keyset_password;
  SecretBuffer input_passphrase;
  CRYPT_PKCINFO_RSA rsa_record;
  EVP_PKEY *decoded_key;
  CertificateBlob certificate_blob;
  StagingDirectory staging;
  CryptHandles handles;
  bool cryptlib_initialised;  // cryptInit succeeded: the cryptlib clean-up must run
  int unclosed_key_fd;        // a key file refused by its status, open until the clean-up, or -1
  int exit_status;
};

// init_run_state puts every item of |state| into its initial state without
// calling the system: buffers zero, references null, handles CRYPT_UNUSED,
// descriptors -1, exit status 2. The key-component record is left for the
// driver to clear once the process is hardened.
void init_run_state(RunState *state);

// final_cleanup closes a refused key file, releases the decoded key and the
// certificate blob, wipes the key-component record and both password
// buffers, and unloads cryptlib, in that order. It is valid from any point of
// a run and prints nothing; the driver calls it after the run's last line.
void final_cleanup(RunState *state);

#endif  // KARNOVELT_DRIVER_RUN_STATE_H

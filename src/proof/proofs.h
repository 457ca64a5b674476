// SPDX-License-Identifier: Apache-2.0
// What keyset-proof proves, each with the toolkit or OpenSSL in this process
// alone: that a keyset opens as the service will open it, and that a private
// key is the one its chain's leaf certificate certifies.
#ifndef KARNOVELT_PROOF_PROOFS_H
#define KARNOVELT_PROOF_PROOFS_H

#include <stddef.h>

// keyset_opens loads cryptlib from |library_path| (null: the search beside
// the executable, then through the system loader) and qualifies it; reads
// the password in the owner-only file |password_path|; opens the keyset at
// |path| read-only and reads its private key by |label| with the password.
// It releases everything, calls cryptEnd and unloads the library before it
// returns, and the password is wiped. It returns 1, or 0 with one line,
// without a newline, in |err| of |err_len| bytes.
int keyset_opens(const char *path, const char *label, const char *password_path,
                 const char *library_path, char *err, size_t err_len);

// key_matches_leaf decodes the PEM private key at |key_path|, with the
// passphrase in the owner-only file |passphrase_path| when that is not null,
// and reads the first certificate of the PEM chain at |cert_path|. It
// returns 1 when the certificate certifies the key, or 0 with one line in
// |err| of |err_len| bytes. The passphrase is wiped and the key released
// before it returns.
int key_matches_leaf(const char *key_path, const char *cert_path, const char *passphrase_path,
                     char *err, size_t err_len);

#endif  // KARNOVELT_PROOF_PROOFS_H

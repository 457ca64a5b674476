// SPDX-License-Identifier: Apache-2.0
// Running keyset-proof from the deploy program: the helper's command line
// and what its exit and its line mean are written here alone. The helper
// gets a fixed argument vector, an empty environment and the file to prove
// as its descriptor 3, named to it through /proc/self/fd, so that the file
// the caller looked at is the file proved.
#ifndef KARNOVELT_PROOF_PROOF_CLIENT_H
#define KARNOVELT_PROOF_PROOF_CLIENT_H

#include <stddef.h>

// KeysetToProve is a keyset open at |fd| and what the service opens it
// with: |label|, |password_file| and |library| (empty: the helper's search).
struct KeysetToProve {
  int fd;
  const char *label;
  const char *password_file;
  const char *library;
};

// prove_keyset_opens runs the helper |program| on |keyset| and waits for it.
// It returns 1 when the keyset opens. Otherwise it returns 0 with one line,
// without a newline, in |err| of |err_len| bytes, and |*out_answered| true
// when the helper found that the keyset does not open (the line is its
// reason), false when it could not tell: it could not be run, could not try,
// or ended otherwise.
int prove_keyset_opens(const char *program, const KeysetToProve &keyset, bool *out_answered,
                       char *err, size_t err_len);

// KeyToMatch is the private key at |path|, encrypted with the passphrase in
// |passphrase_file| or not encrypted when that is null, and the PEM chain
// open at |chain_fd|.
struct KeyToMatch {
  const char *path;
  const char *passphrase_file;
  int chain_fd;
};

// prove_key_matches_leaf runs the helper |program| on |key| and waits for
// it. It returns 1 when the chain's leaf certificate certifies the key, or 0
// with one line in |err| and |*out_answered| as for prove_keyset_opens.
int prove_key_matches_leaf(const char *program, const KeyToMatch &key, bool *out_answered,
                           char *err, size_t err_len);

#endif  // KARNOVELT_PROOF_PROOF_CLIENT_H

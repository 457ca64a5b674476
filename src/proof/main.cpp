// SPDX-License-Identifier: Apache-2.0
// keyset-proof: proves, in a process of its own with the converter's
// hygiene, what the deploy program must not do itself, since it would then
// hold a secret: that a keyset opens with its password, or that a private
// key is the one a chain's leaf certifies.
//
//   keyset-proof --keyset FILE --label LABEL --password-file FILE [--library FILE]
//   keyset-proof --key FILE --cert FILE [--input-password-file FILE]
//
// It exits 0, silent, when the proof holds; 1 with one line on standard
// error when it does not; 2 with one line when it could not try.
#include <stdio.h>
#include <string.h>

#include "driver/libcrypto_setup.h"
#include "os/hardening.h"
#include "proof/proofs.h"

namespace {

constexpr char kUsageLine[] =
    "keyset-proof: bad arguments; the forms are keyset-proof --keyset FILE --label LABEL "
    "--password-file FILE [--library FILE] and keyset-proof --key FILE --cert FILE "
    "[--input-password-file FILE]\n";

// ProofRequest holds the option values as borrowed pointers into the
// argument vector, each null when its option was not given.
struct ProofRequest {
  const char *keyset = nullptr;
  const char *label = nullptr;
  const char *password_file = nullptr;
  const char *library = nullptr;
  const char *key = nullptr;
  const char *cert = nullptr;
  const char *input_password_file = nullptr;
};

// read_request reads the |argc| words of |argv| into |*out|: every option
// once, with a value that is not empty, and the options of one form alone,
// each it needs. It returns 1, or 0 for any other command line.
int read_request(int argc, char **argv, ProofRequest *out) {
  struct Option {
    const char *name;
    const char **value;
  };
  const Option kOptions[] = {{"--keyset", &out->keyset},
                             {"--label", &out->label},
                             {"--password-file", &out->password_file},
                             {"--library", &out->library},
                             {"--key", &out->key},
                             {"--cert", &out->cert},
                             {"--input-password-file", &out->input_password_file}};
  for (int i = 1; i < argc; i += 2) {
    const Option *found = nullptr;
    for (const Option &option : kOptions) {
      if (strcmp(argv[i], option.name) == 0) {
        found = &option;
      }
    }
    if (found == nullptr || *found->value != nullptr || i + 1 >= argc || argv[i + 1][0] == '\0') {
      return 0;
    }
    *found->value = argv[i + 1];
  }
  bool keyset_form = out->keyset != nullptr && out->label != nullptr &&
                     out->password_file != nullptr && out->key == nullptr && out->cert == nullptr &&
                     out->input_password_file == nullptr;
  bool key_form = out->key != nullptr && out->cert != nullptr && out->keyset == nullptr &&
                  out->label == nullptr && out->password_file == nullptr && out->library == nullptr;
  return keyset_form || key_form ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  Hardening hardening;
  hardening.first_set_up = init_libcrypto;
  if (harden_process(hardening) != 1) {
    fputs("keyset-proof: cannot harden the process\n", stderr);
    return 2;
  }
  ProofRequest request;
  if (read_request(argc, argv, &request) != 1) {
    fputs(kUsageLine, stderr);
    return 2;
  }
  char err[2048];
  int proved = request.keyset != nullptr
                   ? keyset_opens(request.keyset, request.label, request.password_file,
                                  request.library, err, sizeof(err))
                   : key_matches_leaf(request.key, request.cert, request.input_password_file, err,
                                      sizeof(err));
  if (proved != 1) {
    fprintf(stderr, "keyset-proof: %s\n", err);
    return 1;
  }
  return 0;
}

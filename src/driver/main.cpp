// SPDX-License-Identifier: Apache-2.0
// karnovelt: converts a PEM RSA private key and its certificate chain into a
// new password-protected cryptlib PKCS#15 keyset. This file holds the run
// sequence alone; each phase lives in its own file.
#include <stdio.h>
#include <string.h>

#include "driver/command_line.h"
#include "driver/failure.h"
#include "driver/libcrypto_setup.h"
#include "driver/run_state.h"
#include "input/secret_file.h"
#include "keyset/keyset_output.h"
#include "keyset/library.h"
#include "os/hardening.h"
#include "pem/certificate_chain.h"
#include "pem/private_key.h"
#include "publish/staging.h"

namespace {

// read_passwords reads the keyset password, then the input passphrase when
// its file was named.
int read_passwords(RunState *state) {
  const ConversionOptions &options = state->options;
  if (password_file(options.password_file_path, &state->keyset_password) != 1) {
    return 0;
  }
  if (options.input_password_file_path != nullptr &&
      password_file(options.input_password_file_path, &state->input_passphrase) != 1) {
    return 0;
  }
  return 1;
}

// input_passphrase returns the input passphrase read, or null when none was named.
const unsigned char *input_passphrase(const RunState *state) {
  return state->options.input_password_file_path != nullptr ? state->input_passphrase.bytes
                                                            : nullptr;
}

// Phase is one step of the run after the command line: |run| returns 1 on
// success and 0 on failure, and |failure| names it in the failure line. Each
// step reads what the earlier ones left in the run's storage and leaves what
// it makes there, for the later steps and the clean-ups.
struct Phase {
  FailurePhase failure;
  int (*run)(RunState *state);
};

// The steps in run order.
constexpr Phase kPhases[] = {
    {FailurePhase::protected_password_input, read_passwords},
    {FailurePhase::private_key_input,
     [](RunState *state) {
       return read_private_key(state->options.key_path, input_passphrase(state),
                               &state->decoded_key, &state->rsa_record, &state->unclosed_key_fd);
     }},
    {FailurePhase::certificate_chain,
     [](RunState *state) {
       return read_certificate_chain(state->options.cert_path, state->decoded_key,
                                     &state->certificate_blob);
     }},
    {FailurePhase::cryptlib_loading,
     [](RunState *state) {
       return qualify_cryptlib(state->options.library_path, &state->cryptlib_initialised);
     }},
    {FailurePhase::rsa_context_import,
     [](RunState *state) {
       return import_rsa_context(state->options.label, &state->rsa_record, &state->handles);
     }},
    {FailurePhase::certificate_import,
     [](RunState *state) { return import_certificate(&state->certificate_blob, &state->handles); }},
    {FailurePhase::staging_directory,
     [](RunState *state) {
       return make_staging_directory(state->options.out_path, &state->staging);
     }},
    {FailurePhase::keyset_creation,
     [](RunState *state) {
       return create_keyset(&state->keyset_password, &state->handles, &state->staging);
     }},
    {FailurePhase::keyset_reopen,
     [](RunState *state) {
       return reopen_keyset(state->options.label, &state->keyset_password, &state->handles,
                            &state->staging);
     }},
    {FailurePhase::publication,
     [](RunState *state) { return publish_keyset(state->options.out_path, &state->staging); }},
};

// convert runs the steps that follow the command line, in order, and stops
// at the first failure. It returns 1 once the keyset is published, else 0
// with |*out_failure| set to the step that failed.
int convert(RunState *state, FailurePhase *out_failure) {
  for (const Phase &phase : kPhases) {
    if (phase.run(state) != 1) {
      *out_failure = phase.failure;
      return 0;
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  RunState state;
  init_run_state(&state);

  // The first calls to the system. Nothing is held yet, so a failure here
  // leaves without a word and without clean-up. libcrypto's set-up comes
  // before any other call into libcrypto; the caller's standard descriptors
  // are taken as they are.
  Hardening hardening;
  hardening.first_set_up = init_libcrypto;
  hardening.standard_descriptors = false;
  if (harden_process(hardening) != 1) {
    return 2;
  }

  // Standard error writes each line from a buffer of its own: unbuffered, a
  // formatted line takes a stack buffer of stdio's size, which a small stack
  // limit may not leave room for.
  static char error_buffer[512];
  setvbuf(stderr, error_buffer, _IOLBF, sizeof(error_buffer));

  memset(&state.rsa_record, 0, sizeof(state.rsa_record));

  FailurePhase failure = FailurePhase::arguments;
  CommandLineOutcome outcome = read_command_line(argc, argv, &state.options, &failure);
  if (outcome == CommandLineOutcome::help) {
    return 0;
  }

  if (outcome == CommandLineOutcome::options && convert(&state, &failure) == 1) {
    report_success();
    state.exit_status = 0;
  } else {
    report_failure(failure);
  }
  if (state.cryptlib_initialised) {
    cryptlib_cleanup(&state.handles, &state.staging);
  }
  final_cleanup(&state);
  return state.exit_status;
}

// karnovelt: converts a PEM RSA private key and its certificate chain into a
// new password-protected cryptlib PKCS#15 keyset. This file holds the run
// sequence alone; each phase lives in its own file.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/command_line.h"
#include "driver/failure.h"
#include "driver/libcrypto_setup.h"
#include "driver/run_state.h"
#include "input/secret_file.h"
#include "keyset/keyset_output.h"
#include "keyset/library.h"
#include "pem/certificate_chain.h"
#include "pem/private_key.h"

namespace {

// convert runs the phases that follow the command line, in order, and stops
// at the first failure. It returns 1 once the keyset is published, else 0
// with |*out_failure| set.
int convert(RunState *state, FailurePhase *out_failure, int *out_unclosed_key_fd) {
  const ConversionOptions &options = state->options;

  if (password_file(options.password_file_path, &state->keyset_password) != 1 ||
      (options.input_password_file_path != nullptr &&
       password_file(options.input_password_file_path, &state->input_passphrase) != 1)) {
    *out_failure = FailurePhase::protected_password_input;
    return 0;
  }

  const unsigned char *passphrase =
      options.input_password_file_path != nullptr ? state->input_passphrase.bytes : nullptr;
  if (read_private_key(options.key_path, passphrase, &state->decoded_key, &state->rsa_record,
                       out_unclosed_key_fd) != 1) {
    *out_failure = FailurePhase::private_key_input;
    return 0;
  }

  if (read_certificate_chain(options.cert_path, state->decoded_key, &state->certificate_blob) !=
      1) {
    *out_failure = FailurePhase::certificate_chain;
    return 0;
  }

  if (qualify_cryptlib(options.library_path, &state->cryptlib_initialised) != 1) {
    *out_failure = FailurePhase::cryptlib_loading;
    return 0;
  }

  return write_keyset(&options, &state->keyset_password, &state->rsa_record,
                      &state->certificate_blob, &state->handles, &state->staging, out_failure);
}

}  // namespace

int main(int argc, char **argv) {
  RunState state;
  init_run_state(&state);

  // The first call to the system. Nothing is held yet, so a failure here
  // leaves without a word and without clean-up.
  const struct rlimit no_core_dumps = {0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core_dumps) != 0) {
    return 2;
  }
  // A core limit of 0 does not stop a core handler behind a pipe; a process
  // that is not dumpable gives its image to none.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return 2;
  }
  // Before any other call into libcrypto; as silent as the two above.
  if (init_libcrypto() != 1) {
    return 2;
  }
  // A write to a closed pipe or past the file-size limit fails instead of
  // ending the process, so that the run still reports and cleans up.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    return 2;
  }

  umask(077);
  memset(&state.rsa_record, 0, sizeof(state.rsa_record));

  FailurePhase failure = FailurePhase::arguments;
  CommandLineOutcome outcome = read_command_line(argc, argv, &state.options, &failure);
  if (outcome == CommandLineOutcome::help) {
    return 0;
  }

  int unclosed_key_fd = -1;
  if (outcome == CommandLineOutcome::options && convert(&state, &failure, &unclosed_key_fd) == 1) {
    state.exit_status = 0;
  } else {
    report_failure(failure);
  }
  // A key file refused by its status is closed only after its failure line.
  if (unclosed_key_fd >= 0) {
    close(unclosed_key_fd);
  }
  if (state.cryptlib_initialised) {
    cryptlib_cleanup(&state.handles, &state.staging);
  }
  final_cleanup(&state);
  return state.exit_status;
}

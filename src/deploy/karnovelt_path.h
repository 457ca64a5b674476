// SPDX-License-Identifier: Apache-2.0
// Where the programs that the deploy program runs are: where the install put
// them, or beside the deploy program as they are installed together.
#ifndef KARNOVELT_DEPLOY_KARNOVELT_PATH_H
#define KARNOVELT_DEPLOY_KARNOVELT_PATH_H

#include <stddef.h>

// InstalledProgram is one program of the install that the deploy program
// runs.
struct InstalledProgram {
  const char *name;             // as the lines name it: "karnovelt"
  const char *installed;        // the absolute path the install put it at
  const char *from_executable;  // its path relative to this program's directory
};

// find_program writes the path of |program| to run into |out| of |out_len|
// bytes: |program.installed| when something is there, so that the programs
// of an install, and copies of them elsewhere (certbot's
// renewal-hooks/deploy), run that install's program; when nothing is there,
// the one at |program.from_executable| from this program's own directory, as
// for an installed tree moved elsewhere whole. The path must pass
// open_trusted and name a regular file. It returns 1, or 0 with one line in
// |err| of |err_len| bytes.
int find_program(const InstalledProgram &program, char *out, size_t out_len, char *err,
                 size_t err_len);

// karnovelt_program returns karnovelt as this program finds it: at the path
// that the install recorded in the program (installed_karnovelt), else at
// |from_executable|.
InstalledProgram karnovelt_program(const char *from_executable);

// keyset_proof_program returns keyset-proof, the helper that proves a
// keyset opens and a key matches a certificate, as this program finds it:
// under the configured install's libexec directory, else at
// |from_executable|.
InstalledProgram keyset_proof_program(const char *from_executable);

#endif  // KARNOVELT_DEPLOY_KARNOVELT_PATH_H

// SPDX-License-Identifier: Apache-2.0
// Where one program of the install finds another: in the install tree it is
// part of, or where the build's configuration puts it.
#ifndef KARNOVELT_INSTALL_INSTALLED_PROGRAM_H
#define KARNOVELT_INSTALL_INSTALLED_PROGRAM_H

#include <stddef.h>

// The install's directories of programs: karnovelt's bin, karnovelt-deploy's
// sbin, and libexec/karnovelt for the programs that only other programs run.
enum class InstallDir { bin, sbin, libexec };

// find_installed_program writes into |out| of |out_len| bytes the path of the
// install's program |name| in |dir|. A program that sits in one of the
// install's directories of an install tree runs the tree's own, when the
// tree holds one: an install under another prefix than the configured one,
// or a tree moved whole. Otherwise, as for a copy of a hook in certbot's
// renewal-hooks/deploy, or when the program's own directory cannot be told
// for certain, it is the path the build was configured to install it at
// (the package's /usr/bin/karnovelt). The path found must pass open_trusted
// for the effective user and name a regular file; one that is there but does
// not is refused, never passed over for the next. It returns 1, or 0 with one
// line, without a newline, in |err| of |err_len| bytes.
int find_installed_program(InstallDir dir, const char *name, char *out, size_t out_len, char *err,
                           size_t err_len);

#endif  // KARNOVELT_INSTALL_INSTALLED_PROGRAM_H

// SPDX-License-Identifier: Apache-2.0
// Where the install put karnovelt, recorded in the installed deploy programs
// themselves, so that a copy of one elsewhere (certbot's renewal-hooks/deploy)
// still runs the karnovelt installed with it, under whatever prefix.
#ifndef KARNOVELT_DEPLOY_INSTALLED_PATH_H
#define KARNOVELT_DEPLOY_INSTALLED_PATH_H

#include <stddef.h>

// The record is this marker, then the absolute path, NUL-padded to
// kInstalledRecordSize bytes; record_installed_path rewrites the path in an
// installed program.
#define KARNOVELT_INSTALLED_MARKER "karnovelt-installed-path="
constexpr size_t kInstalledRecordSize = 4096;
constexpr size_t kInstalledMarkerLen = sizeof(KARNOVELT_INSTALLED_MARKER) - 1;

// installed_karnovelt returns the recorded path: the install's, written in
// by the install step, or in the build tree the configured install prefix's.
const char *installed_karnovelt();

// kInstalledKeysetProof is the configured install's path of keyset-proof.
extern const char kInstalledKeysetProof[];

#endif  // KARNOVELT_DEPLOY_INSTALLED_PATH_H

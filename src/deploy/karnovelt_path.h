// SPDX-License-Identifier: Apache-2.0
// Where the converter is: where the install recorded it, or beside the
// deploy program as they are installed together.
#ifndef KARNOVELT_DEPLOY_KARNOVELT_PATH_H
#define KARNOVELT_DEPLOY_KARNOVELT_PATH_H

#include <stddef.h>

// find_karnovelt writes the path of the karnovelt to run into |out| of
// |out_len| bytes: the absolute path that the install recorded in the
// program (installed_karnovelt), so that the programs of an install under
// any prefix, and copies of them elsewhere (certbot's renewal-hooks/deploy),
// run that install's karnovelt; when nothing is there, the one at
// |from_executable|, the install's relative path from this program's own
// directory, as for an installed tree moved elsewhere whole. The path must
// pass open_trusted and name a regular file. It returns 1, or 0 with one
// line in |err| of |err_len| bytes.
int find_karnovelt(const char *from_executable, char *out, size_t out_len, char *err,
                   size_t err_len);

#endif  // KARNOVELT_DEPLOY_KARNOVELT_PATH_H

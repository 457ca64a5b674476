// Where the converter is: beside the deploy program as they are installed
// together, or where the build installs it.
#ifndef KARNOVELT_DEPLOY_KARNOVELT_PATH_H
#define KARNOVELT_DEPLOY_KARNOVELT_PATH_H

#include <stddef.h>

// find_karnovelt writes the path of the karnovelt to run into |out| of
// |out_len| bytes: the one at |from_executable|, the install's relative
// path from this program's own directory, when that exists, so that an install under any
// prefix runs its own, else the absolute path recorded at build time, for
// a copy of this program elsewhere (such as certbot's renewal-hooks/deploy).
// The path must pass open_trusted and name a regular file. It returns 1, or
// 0 with one line in |err| of |err_len| bytes.
int find_karnovelt(const char *from_executable, char *out, size_t out_len, char *err,
                   size_t err_len);

#endif  // KARNOVELT_DEPLOY_KARNOVELT_PATH_H

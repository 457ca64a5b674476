// SPDX-License-Identifier: Apache-2.0
// Proving that a keyset opens: the toolkit opens it read-only and reads its
// private key by its label with its password, as the service will.
#ifndef KARNOVELT_CHECK_KEYSET_OPEN_H
#define KARNOVELT_CHECK_KEYSET_OPEN_H

#include <stddef.h>

// keyset_opens loads cryptlib from |library_path| (absolute; null or empty: the
// search beside the executable, then through the system loader), after
// testing it with safe_path, and qualifies it; reads the password in
// |password_path|; opens the keyset at |path| read-only and reads its private
// key by |label| with the password. It releases everything, calls cryptEnd
// and unloads the library again before it returns, so that each keyset may
// name its own library. It returns 1, or 0 with one line, without a newline,
// in |err| of |err_len| bytes. The password is wiped before it returns.
int keyset_opens(const char *path, const char *label, const char *password_path,
                 const char *library_path, char *err, size_t err_len);

#endif  // KARNOVELT_CHECK_KEYSET_OPEN_H

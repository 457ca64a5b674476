// SPDX-License-Identifier: Apache-2.0
// The key type karnovelt accepts, told before anything is touched, with the
// fix that fits the client that called.
#ifndef KARNOVELT_DEPLOY_KEY_CHECK_H
#define KARNOVELT_DEPLOY_KEY_CHECK_H

#include <stddef.h>

#include "deploy/deploy_request.h"

// check_key_type reads the first certificate of |request.cert_path|, the
// leaf, and refuses its public key unless it is RSA of 2048 to 4096 bits;
// the key file's first line alone is read besides, to refuse a key that
// names another type there. It returns 1, or 0 with one line, without a
// newline, in |err| of |err_len| bytes, naming the file, the key found and
// the fix for |request.client|.
int check_key_type(const DeployRequest &request, char *err, size_t err_len);

#endif  // KARNOVELT_DEPLOY_KEY_CHECK_H

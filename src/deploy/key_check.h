// SPDX-License-Identifier: Apache-2.0
// The key type karnovelt accepts, told before anything is touched, with the
// fix that fits the client that called.
#ifndef KARNOVELT_DEPLOY_KEY_CHECK_H
#define KARNOVELT_DEPLOY_KEY_CHECK_H

#include <stddef.h>

#include <string>

#include "deploy/deploy_request.h"

// check_key_type refuses the public key of the leaf, the first certificate
// of |pem| (the bytes read from |request.cert_path|), unless it is RSA of
// 2048 to 4096 bits. The private key is never read: karnovelt proves that it
// is the leaf's. It returns 1, or 0 with one line, without a newline, in
// |err| of |err_len| bytes, naming the chain's file, the key found and the
// fix for |request.client|.
int check_key_type(const DeployRequest &request, const std::string &pem, char *err, size_t err_len);

#endif  // KARNOVELT_DEPLOY_KEY_CHECK_H

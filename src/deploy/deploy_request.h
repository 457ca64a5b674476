// SPDX-License-Identifier: Apache-2.0
// What a run of the deploy program is asked to do, read from its command
// line and environment: the certificate's name, its key and chain, and the
// client that called, for a deployment; the names and outputs of a check;
// and, for both, the directories that the environment may name instead of
// the defaults. These readers are the only code that reads the environment.
#ifndef KARNOVELT_DEPLOY_DEPLOY_REQUEST_H
#define KARNOVELT_DEPLOY_DEPLOY_REQUEST_H

#include <stddef.h>

#include <string>

#include "check/check_command.h"

// The ACME client that called, which decides how a refused key is to be
// fixed; none for the explicit form without --client.
enum class Client { none, certbot, lego, dehydrated, uacme };

struct DeployRequest {
  bool test = false;  // --test: everything but the rename and the reload
  Client client = Client::none;
  std::string name;        // the certificate's name (valid_name), which names its configuration
  std::string key_path;    // absolute, printable UTF-8
  std::string cert_path;   // absolute, printable UTF-8: the leaf first, then its issuers
  std::string lineage;     // RENEWED_LINEAGE given to reload
  std::string domains;     // RENEWED_DOMAINS given to reload; empty: not given
  std::string config_dir;  // KARNOVELT_DEPLOY_CONFIG_DIR, else the default
  std::string lock_dir;    // KARNOVELT_DEPLOY_LOCK_DIR, else the default
  std::string state_dir;   // KARNOVELT_STATE_DIR, else the default
};

constexpr const char kDefaultLockDir[] = "/run/karnovelt";

enum class RequestStatus {
  deploy,  // |*out_request| is complete
  ignore,  // nothing to do and nothing to say: a dehydrated event other than deploy_cert
  help,    // the usage text was asked for
  refused  // |err| holds the one line
};

// read_request reads the form of the |argc| words of |argv| and, for
// --certbot and --lego, the client's variables, into |*out_request|, with
// the three directories. It refuses a bad argument, naming it; a name that
// breaks the rule of names; and a path that is relative, or not UTF-8
// without control characters. It returns the outcome, with one line,
// without a newline, in |err| of |err_len| bytes when refused. It prints
// nothing.
RequestStatus read_request(int argc, char **argv, DeployRequest *out_request, char *err,
                           size_t err_len);

// read_check_request reads the check's command line, "--check" and then its
// options and names in any order, into |*out|, with the configuration and
// state directories. It refuses a bad argument, naming it, and a relative
// --metrics path. It returns 1, or 0 with one line, without a newline, in
// |err| of |err_len| bytes.
int read_check_request(int argc, char **argv, CheckRequest *out, char *err, size_t err_len);

// What --fingerprints is asked for.
struct FingerprintsRequest {
  std::string key_path;         // absolute
  std::string cert_path;        // absolute
  std::string passphrase_file;  // absolute; empty: the key is not encrypted
};

// read_fingerprints_request reads the fingerprint verb's |argc| words of
// |argv| into |*out|: --key and --cert, and --input-password-file or not,
// each once and in any order, with absolute paths of UTF-8 without control
// characters. It returns 1, or 0 with one line, without a newline, naming the
// bad argument, in |err| of |err_len| bytes.
int read_fingerprints_request(int argc, char **argv, FingerprintsRequest *out, char *err,
                              size_t err_len);

// The usage text, with a newline at the end of each line.
extern const char kUsage[];

// client_name returns the name --client takes for |client|, or "" for none.
const char *client_name(Client client);

#endif  // KARNOVELT_DEPLOY_DEPLOY_REQUEST_H

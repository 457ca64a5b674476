// SPDX-License-Identifier: Apache-2.0
// What a run of the deploy program is asked to do: the certificate's name,
// its key and chain, and the client that called, from the command line and,
// for the clients that pass them so, the environment.
#ifndef KARNOVELT_DEPLOY_DEPLOY_REQUEST_H
#define KARNOVELT_DEPLOY_DEPLOY_REQUEST_H

#include <stddef.h>

#include <string>

// The longest certificate name taken: NAME.d/ and a configuration's file
// name must still fit in a name.
constexpr size_t kMaxCertificateNameLen = 200;

// The ACME client that called, which decides how a refused key is to be
// fixed; none for the explicit form without --client.
enum class Client { none, certbot, lego, dehydrated, uacme };

struct DeployRequest {
  bool test = false;  // --test: everything but the rename and the reload
  Client client = Client::none;
  std::string name;        // the certificate's name, which names its configuration
  std::string key_path;    // absolute
  std::string cert_path;   // absolute: the leaf first, then its issuers
  std::string lineage;     // RENEWED_LINEAGE given to reload
  std::string domains;     // RENEWED_DOMAINS given to reload; empty: not given
  std::string config_dir;  // KARNOVELT_DEPLOY_CONFIG_DIR, else the default
  std::string lock_dir;    // KARNOVELT_DEPLOY_LOCK_DIR, else the default
};

constexpr const char kDefaultConfigDir[] = "/etc/karnovelt/deploy";
constexpr const char kDefaultLockDir[] = "/run/karnovelt";

enum class RequestStatus {
  deploy,  // |*out_request| is complete
  ignore,  // nothing to do and nothing to say: a dehydrated event other than deploy_cert
  help,    // the usage text was asked for
  refused  // |err| holds the one line
};

// read_request reads the form of the |argc| words of |argv| and, for
// --certbot and --lego, the client's variables, into |*out_request|, with
// the two directories that the environment may name instead of the
// defaults. It refuses a relative path or a name that cannot name a file. It returns the
// outcome, with one line, without a newline, in |err| of |err_len| bytes when
// refused. It prints nothing.
RequestStatus read_request(int argc, char **argv, DeployRequest *out_request, char *err,
                           size_t err_len);

// The usage text, with a newline at the end of each line.
extern const char kUsage[];

// client_name returns the name --client takes for |client|, or "" for none.
const char *client_name(Client client);

#endif  // KARNOVELT_DEPLOY_DEPLOY_REQUEST_H

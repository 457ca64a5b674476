// SPDX-License-Identifier: Apache-2.0
#include "deploy/deploy_request.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "config/config_files.h"
#include "config/config_names.h"
#include "os/text.h"
#include "records/state_directory.h"

// Turns the words of the command line and the environment into one request structure for each
// verb, or into one refusal line. For a deployment, read_request picks a reader by the form word,
// each reader fills the fields its client supplies, and they meet in finish, which checks the name
// and paths and derives a missing lineage. The directories are read after that, and only when the
// form ended in deploy. The check and fingerprint readers share the same option, path and
// directory helpers. Inside these helpers RequestStatus::deploy simply means that the step passed,
// and the first refusal ends the reading, so its line is the one left in err.
const char kUsage[] =
    "usage: karnovelt-deploy [--test] --name NAME --key KEY.PEM --cert FULLCHAIN.PEM "
    "[--client CLIENT]\n"
    "       karnovelt-deploy [--test] --certbot\n"
    "       karnovelt-deploy [--test] --lego\n"
    "       karnovelt-deploy [--test] --dehydrated EVENT [ARGUMENT ...]\n"
    "       karnovelt-deploy --check [--json] [--metrics FILE] [NAME ...]\n"
    "       karnovelt-deploy --fingerprints --key KEY.PEM --cert FULLCHAIN.PEM "
    "[--input-password-file FILE]\n"
    "       karnovelt-deploy --help\n";

namespace {

// Indexed by the numeric value of Client, so the order must follow the enum: none is 0 and has the
// empty name, certbot is 1, uacme is 4. A client added to one must be added at the same place in
// the other.
constexpr const char *kClientNames[] = {"", "certbot", "lego", "dehydrated", "uacme"};
constexpr char kSeeHelp[] = "; the forms are in karnovelt-deploy --help";

// refuse writes one line into |err| and returns refused.
// A printf-style function, its format checked by the attribute.
// NOLINTNEXTLINE(cert-dcl50-cpp)
__attribute__((format(printf, 3, 4))) RequestStatus refuse(char *err, size_t err_len,
                                                           const char *format, ...) {
  // A line longer than err_len is cut short and still ends in a null byte. The constant result
  // lets a caller refuse in a single return statement.
  va_list args;
  va_start(args, format);
  vsnprintf(err, err_len, format, args);
  va_end(args);
  return RequestStatus::refused;
}

// bad_argument refuses the word |word|, which it names, for |why|: "", or a
// reason that begins with ": ".
RequestStatus bad_argument(char *err, size_t err_len, const char *word, const char *why = "") {
  // The string that printable returns is a temporary that lives until the end of this statement,
  // so its c_str() stays valid for the whole call.
  return refuse(err, err_len, "bad argument '%s'%s%s", printable(word).c_str(), why, kSeeHelp);
}

// check_path refuses |path| unless it is absolute and printable UTF-8;
// |what| says where it came from.
RequestStatus check_path(const std::string &path, const char *what, char *err, size_t err_len) {
  if (path.empty() || path[0] != '/') {
    return refuse(err, err_len, "%s must be an absolute path", what);
  }
  if (!printable_utf8(path)) {
    return refuse(err, err_len, "%s must be a path of UTF-8 without control characters, not '%s'",
                  what, printable(path).c_str());
  }
  return RequestStatus::deploy;
}

// directory_of returns the directory part of the absolute |path|.
std::string directory_of(const std::string &path) {
  // The path must contain a slash, which check_path has made certain by the time finish calls
  // this. "/etc/tls/chain.pem" gives "/etc/tls"; "/chain.pem" has its slash at 0 and gives "/"
  // instead of an empty string.
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// finish checks what every form has gathered: a name that can name a
// configuration, and paths that can be taken (|what_key| and |what_cert| say
// where each came from).
RequestStatus finish(DeployRequest *request, const char *what_key, const char *what_cert, char *err,
                     size_t err_len) {
  if (!valid_name(request->name)) {
    return refuse(err, err_len, "'%s' cannot name a certificate's configuration: %s",
                  printable(request->name).c_str(), kNameRule);
  }
  // The pairs point at the request's own strings, and the key comes first, so when both paths are
  // bad the line is about the key.
  for (const auto &[path, what] :
       {std::pair{&request->key_path, what_key}, std::pair{&request->cert_path, what_cert}}) {
    if (check_path(*path, what, err, err_len) != RequestStatus::deploy) {
      return RequestStatus::refused;
    }
  }
  // Only the certbot form has set a lineage by now. For the others it is the directory of the
  // chain, taken after the loop because directory_of relies on an absolute path.
  if (request->lineage.empty()) {
    request->lineage = directory_of(request->cert_path);
  }
  return RequestStatus::deploy;
}

// set_or_null returns |value|, or null when it is unset or empty.
const char *set_or_null(const char *value) {
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Derives everything from one directory: its last component is the certificate's name, and the key
// and chain are fixed file names inside it.
RequestStatus read_certbot(DeployRequest *request, char *err, size_t err_len) {
  const char *lineage_env = set_or_null(getenv("RENEWED_LINEAGE"));
  if (lineage_env == nullptr) {
    return refuse(err, err_len, "RENEWED_LINEAGE is not set");
  }
  // Tested before the name is cut out, so that a relative value is reported as a bad path and not
  // as a bad name.
  if (lineage_env[0] != '/') {
    return refuse(err, err_len, "RENEWED_LINEAGE must be an absolute path");
  }
  std::string lineage = lineage_env;
  // With a trailing slash left on, the last component would be empty. "/live/example.org//"
  // becomes "/live/example.org" and the name "example.org". The size test keeps a lone "/" from
  // being trimmed to nothing.
  while (lineage.size() > 1 && lineage.back() == '/') {
    lineage.pop_back();
  }
  request->client = Client::certbot;
  request->name = lineage.substr(lineage.rfind('/') + 1);
  request->key_path = lineage + "/privkey.pem";
  request->cert_path = lineage + "/fullchain.pem";
  request->lineage = lineage;
  if (const char *domains = getenv("RENEWED_DOMAINS")) {
    request->domains = domains;
  }
  return finish(request, "RENEWED_LINEAGE", "RENEWED_LINEAGE", err, err_len);
}

// The three arrays run in parallel: the variable at index i fills the field at index i, and its
// name serves in the refusal. The lineage stays empty here for finish to derive.
RequestStatus read_lego(DeployRequest *request, char *err, size_t err_len) {
  const char *names[] = {"LEGO_CERT_DOMAIN", "LEGO_CERT_KEY_PATH", "LEGO_CERT_PATH"};
  const char *values[] = {getenv("LEGO_CERT_DOMAIN"), getenv("LEGO_CERT_KEY_PATH"),
                          getenv("LEGO_CERT_PATH")};
  std::string *fields[] = {&request->name, &request->key_path, &request->cert_path};
  for (size_t i = 0; i < 3; i++) {
    const char *value = set_or_null(values[i]);
    if (value == nullptr) {
      return refuse(err, err_len, "%s is not set", names[i]);
    }
    *fields[i] = value;
  }
  request->client = Client::lego;
  request->domains = request->name;
  return finish(request, names[1], names[2], err, err_len);
}

// read_dehydrated reads "EVENT ARGS..." at |args|: deploy_cert's DOMAIN
// KEYFILE CERTFILE FULLCHAINFILE CHAINFILE TIMESTAMP, or any other event,
// which is ignored.
RequestStatus read_dehydrated(int count, char **args, DeployRequest *request, char *err,
                              size_t err_len) {
  if (count < 1) {
    return refuse(err, err_len, "--dehydrated needs an EVENT%s", kSeeHelp);
  }
  // Decided before the arguments are counted, so another event passes whatever number of arguments
  // it brings.
  if (strcmp(args[0], "deploy_cert") != 0) {
    return RequestStatus::ignore;
  }
  // The count includes the event word itself: 1 event and 6 arguments make 7.
  if (count != 7) {
    return refuse(err, err_len,
                  "deploy_cert takes DOMAIN KEYFILE CERTFILE FULLCHAINFILE CHAINFILE TIMESTAMP");
  }
  request->client = Client::dehydrated;
  request->name = args[1];
  request->key_path = args[2];
  // Index 4 is FULLCHAINFILE. Index 3, CERTFILE, is skipped because the request needs the issuers
  // after the leaf.
  request->cert_path = args[4];
  request->domains = args[1];
  return finish(request, "KEYFILE", "FULLCHAINFILE", err, err_len);
}

// The search starts at 1, so an empty value does not match the empty name of none. An unknown name
// leaves the output untouched.
int read_client(const char *value, Client *out_client) {
  for (size_t i = 1; i < sizeof(kClientNames) / sizeof(kClientNames[0]); i++) {
    if (strcmp(value, kClientNames[i]) == 0) {
      *out_client = static_cast<Client>(i);
      return 1;
    }
  }
  return 0;
}

// read_options reads the |count| words at |args| as options of |names|,
// each at most once and with a value, in any order, into |values|, null for
// an option not given. It returns deploy, or refused with the line that names
// the bad argument.
template <size_t N>
RequestStatus read_options(int count, char **args, const char *const (&names)[N],
                           const char *(&values)[N], char *err, size_t err_len) {
  // Words are taken in pairs, so whatever follows an option is its value, even if it looks like an
  // option: "--name --key" gives the name "--key". The values are pointers into argv, not copies.
  for (int i = 0; i < count; i += 2) {
    size_t option = 0;
    while (option < N && strcmp(args[i], names[option]) != 0) {
      option++;
    }
    if (option == N) {
      return bad_argument(err, err_len, args[i]);
    }
    // A null entry is the mark of an option not yet seen, so the caller must pass an array of
    // nulls.
    if (values[option] != nullptr) {
      return bad_argument(err, err_len, args[i], ": given twice");
    }
    // Reached when the count is odd: with 3 words, i is 2 at the last option and i + 1 equals the
    // count.
    if (i + 1 == count) {
      return bad_argument(err, err_len, args[i], ": it needs a value");
    }
    values[option] = args[i + 1];
  }
  return RequestStatus::deploy;
}

// require refuses the first of the |count| options of |names| that has no
// value.
RequestStatus require(const char *const *names, const char *const *values, size_t count, char *err,
                      size_t err_len) {
  for (size_t option = 0; option < count; option++) {
    if (values[option] == nullptr) {
      return refuse(err, err_len, "%s is missing%s", names[option], kSeeHelp);
    }
  }
  return RequestStatus::deploy;
}

// read_explicit reads --name, --key, --cert and --client, each once with a
// value, in any order.
RequestStatus read_explicit(int count, char **args, DeployRequest *request, char *err,
                            size_t err_len) {
  // The required options come first, because require looks at the leading 3 entries only. An
  // optional one belongs after them.
  const char *const options[] = {"--name", "--key", "--cert", "--client"};
  const char *values[4] = {};
  if (read_options(count, args, options, values, err, err_len) != RequestStatus::deploy ||
      require(options, values, 3, err, err_len) != RequestStatus::deploy) {
    return RequestStatus::refused;
  }
  if (values[3] != nullptr && read_client(values[3], &request->client) != 1) {
    return refuse(err, err_len, "--client takes certbot, lego, dehydrated or uacme");
  }
  request->name = values[0];
  request->key_path = values[1];
  request->cert_path = values[2];
  return finish(request, "--key", "--cert", err, err_len);
}

// read_directory sets |*out| to the directory that the environment
// variable |name| names, or to |default_path| when it is unset or empty.
int read_directory(const char *name, const char *default_path, std::string *out, char *err,
                   size_t err_len) {
  // The default goes through the same check as a value from the environment, and the variable's
  // name is what a refusal quotes.
  const char *value = set_or_null(getenv(name));
  *out = value != nullptr ? value : default_path;
  return check_path(*out, name, err, err_len) == RequestStatus::deploy ? 1 : 0;
}

// read_directories takes the configuration, lock and state directories from
// the environment, or the defaults.
RequestStatus read_directories(DeployRequest *request, char *err, size_t err_len) {
  return read_directory(kConfigDirVariable, kDefaultConfigDir, &request->config_dir, err,
                        err_len) == 1 &&
                 read_directory("KARNOVELT_DEPLOY_LOCK_DIR", kDefaultLockDir, &request->lock_dir,
                                err, err_len) == 1 &&
                 read_directory(kStateDirVariable, kDefaultStateDirectory, &request->state_dir, err,
                                err_len) == 1
             ? RequestStatus::deploy
             : RequestStatus::refused;
}

}  // namespace

const char *client_name(Client client) { return kClientNames[static_cast<int>(client)]; }

RequestStatus read_request(int argc, char **argv, DeployRequest *out_request, char *err,
                           size_t err_len) {
  DeployRequest request;
  int first = 1;
  // Help is recognised only as the sole argument. With other words beside it, it is read as an
  // option of the explicit form and refused.
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    return RequestStatus::help;
  }
  if (argc > first && strcmp(argv[first], "--test") == 0) {
    request.test = true;
    first++;
  }
  if (argc <= first) {
    return first == 1 ? refuse(err, err_len, "no arguments%s", kSeeHelp)
                      : refuse(err, err_len, "--test needs a form%s", kSeeHelp);
  }
  const char *form = argv[first];
  // For "--test --dehydrated deploy_cert D", argc is 5 and first is 2, so rest is 2 and args
  // starts at argv[3], the event.
  int rest = argc - first - 1;
  char **args = argv + first + 1;
  RequestStatus status;
  if (strcmp(form, "--certbot") == 0 || strcmp(form, "--lego") == 0) {
    if (rest != 0) {
      return refuse(err, err_len, "%s takes no arguments", form);
    }
    // Only two forms reach this line, and their third character tells them apart: 'c' for certbot,
    // 'l' for lego.
    status =
        form[2] == 'c' ? read_certbot(&request, err, err_len) : read_lego(&request, err, err_len);
  } else if (strcmp(form, "--dehydrated") == 0) {
    status = read_dehydrated(rest, args, &request, err, err_len);
  } else {
    // The explicit form has no word of its own, so the word held in form is already its first
    // option and is passed along with the rest.
    status = read_explicit(argc - first, argv + first, &request, err, err_len);
  }
  // An ignored event skips this, so a bad directory variable cannot turn it into a refusal.
  if (status == RequestStatus::deploy) {
    status = read_directories(&request, err, err_len);
  }
  // The request is built in a local and copied out only when complete, so any other outcome leaves
  // the caller's structure as it was.
  if (status == RequestStatus::deploy) {
    *out_request = request;
  }
  return status;
}

int read_check_request(int argc, char **argv, CheckRequest *out, char *err, size_t err_len) {
  CheckRequest request;
  // Starts after the program's name and the verb. Names and options may be mixed, and a word with
  // a single dash counts as a name.
  for (int i = 2; i < argc; i++) {
    const char *word = argv[i];
    bool json = strcmp(word, "--json") == 0;
    bool metrics = strcmp(word, "--metrics") == 0;
    if (strncmp(word, "--", 2) != 0) {
      request.names.emplace_back(word);
    } else if (!json && !metrics) {
      bad_argument(err, err_len, word);
      // The fields themselves record what was given. A non-empty metrics path is a sure sign,
      // since check_path below refuses an empty one.
      return 0;
    } else if (json ? request.json : !request.metrics.empty()) {
      bad_argument(err, err_len, word, ": given twice");
      return 0;
    } else if (json) {
      request.json = true;
    } else if (i + 1 == argc) {
      bad_argument(err, err_len, word, ": it needs a value");
      return 0;
    } else {
      // The increment steps over the value, so the loop does not read it again as a name.
      request.metrics = argv[++i];
      if (check_path(request.metrics, "--metrics", err, err_len) != RequestStatus::deploy) {
        return 0;
      }
    }
  }
  if (read_directory(kConfigDirVariable, kDefaultConfigDir, &request.config_dir, err, err_len) !=
          1 ||
      read_directory(kStateDirVariable, kDefaultStateDirectory, &request.state_dir, err, err_len) !=
          1) {
    return 0;
  }
  *out = request;
  return 1;
}

int read_fingerprints_request(int argc, char **argv, FingerprintsRequest *out, char *err,
                              size_t err_len) {
  const char *const options[] = {"--key", "--cert", "--input-password-file"};
  const char *values[3] = {};
  // The caller must have seen the verb, so argc is at least 2. With nothing after it the count is
  // 0, and require refuses for the missing --key.
  if (read_options(argc - 2, argv + 2, options, values, err, err_len) != RequestStatus::deploy ||
      require(options, values, 2, err, err_len) != RequestStatus::deploy) {
    return 0;
  }
  for (size_t option = 0; option < 3; option++) {
    if (values[option] != nullptr &&
        check_path(values[option], options[option], err, err_len) != RequestStatus::deploy) {
      return 0;
    }
  }
  out->key_path = values[0];
  out->cert_path = values[1];
  // Empty can stand for "not given" because an empty path on the command line was refused by the
  // loop above.
  out->passphrase_file = values[2] != nullptr ? values[2] : "";
  return 1;
}

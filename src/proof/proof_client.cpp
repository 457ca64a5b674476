// SPDX-License-Identifier: Apache-2.0
#include "proof/proof_client.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "os/child_process.h"

namespace {

constexpr char kPrefix[] = "keyset-proof: ";
// The helper's exit statuses: the proof failed, or could not be tried.
constexpr int kDisproved = 1;
constexpr int kNotTried = 2;

// run_proof runs |argv| (null-terminated, argv[0] the helper) with |fd| as
// its descriptor 3 and turns how it ended into the result.
int run_proof(const std::vector<const char *> &argv, int fd, bool *out_answered, char *err,
              size_t err_len) {
  *out_answered = false;
  static const char *const kNoEnvironment[] = {nullptr};
  char captured[2048] = "";
  ChildLaunch launch;
  launch.argv = argv.data();
  launch.envp = kNoEnvironment;
  launch.pass_fds[0] = fd;
  launch.captured = captured;
  launch.captured_len = sizeof(captured);
  int status = 0;
  if (run_child(launch, &status) != 1) {
    snprintf(err, err_len, "cannot run %s (%s)", argv[0], strerror(errno));
    return 0;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return 1;
  }
  // The helper's one line, without its prefix and its end.
  size_t prefix_len = sizeof(kPrefix) - 1;
  char *end = strchr(captured, '\n');
  bool has_line = strncmp(captured, kPrefix, prefix_len) == 0 && end != nullptr && end[1] == '\0' &&
                  end > captured + prefix_len;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (has_line && (code == kDisproved || code == kNotTried)) {
    *end = '\0';
    snprintf(err, err_len, "%s", captured + prefix_len);
    *out_answered = code == kDisproved;
    return 0;
  }
  char how[64];
  describe_status(status, how, sizeof(how));
  snprintf(err, err_len, "keyset-proof %s%s", how,
           WIFEXITED(status) && captured[0] == '\0' ? " without a word" : "");
  return 0;
}

// fd_path returns the name of the helper's descriptor 3 in its own /proc.
std::string fd_path() { return "/proc/self/fd/" + std::to_string(kPassedFd); }

}  // namespace

int prove_keyset_opens(const char *program, const KeysetToProve &keyset, bool *out_answered,
                       char *err, size_t err_len) {
  std::string path = fd_path();
  std::vector<const char *> argv = {program,      "--keyset",        path.c_str(),        "--label",
                                    keyset.label, "--password-file", keyset.password_file};
  if (keyset.library[0] != '\0') {
    argv.insert(argv.end(), {"--library", keyset.library});
  }
  argv.push_back(nullptr);
  return run_proof(argv, keyset.fd, out_answered, err, err_len);
}

int prove_key_matches_leaf(const char *program, const KeyToMatch &key, bool *out_answered,
                           char *err, size_t err_len) {
  std::string chain = fd_path();
  std::vector<const char *> argv = {program, "--key", key.path, "--cert", chain.c_str()};
  if (key.passphrase_file != nullptr) {
    argv.insert(argv.end(), {"--input-password-file", key.passphrase_file});
  }
  argv.push_back(nullptr);
  return run_proof(argv, key.chain_fd, out_answered, err, err_len);
}

// SPDX-License-Identifier: Apache-2.0
// A scratch world for the deploy program: a certbot-like lineage with a key
// and chain made at test time, a configuration directory, a keyset
// directory, a password file and a lock directory, all of them root's; the
// program as `cmake --install` puts it in place, or a copy of it beside a
// stand-in converter; and another account to attack it with.
#ifndef KARNOVELT_TESTS_DEPLOY_DEPLOY_FIXTURE_H
#define KARNOVELT_TESTS_DEPLOY_DEPLOY_FIXTURE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "records/record.h"
#include "run.h"

namespace test {

constexpr uid_t kOtherUser = 65534;
inline const std::string kPrefix = "karnovelt-deploy: ";

// line returns one line of the program's: the prefix, |parts| and a newline.
std::string line(std::initializer_list<std::string> parts);

// karnovelt_failed returns the line of a keyset whose conversion karnovelt
// refused during |phase|: the configuration's name and the keyset before
// karnovelt's own line.
std::string karnovelt_failed(const std::string &config, const std::string &keyset,
                             const std::string &phase);

// The installed programs.
std::string installed(const std::string &relative);  // e.g. "sbin/karnovelt-deploy"
// The certbot hook under test: the installed one, or the program that
// KARNOVELT_DEPLOY_TEST_HOOK names, to run these tests against another hook.
std::string certbot_hook(const std::string &prefix);

// A lineage's files as certbot keeps them: privkey.pem and fullchain.pem
// (the leaf, then its issuer) in live/NAME.
struct Lineage {
  std::string name;
  std::string dir;
  std::string key;
  std::string chain;
  std::vector<std::string> chain_der;  // the certificates, leaf first
};

class DeployTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string prefix;  // where the programs are; a stand-in's copy when made
  std::string config_dir = dir.file("conf");
  std::string lock_dir = dir.file("lock");
  std::string state_dir = dir.file("state");  // the records of the deployments
  std::string service = dir.file("service");
  std::string keyset = dir.file("service/server.p15");
  std::string password = "deploy keyset password";
  std::string password_file = dir.file("secrets/keyset.pass");
  std::string reload_log = dir.file("reload.log");
  Lineage lineage;

  void SetUp() override;

  // make_lineage writes a lineage |name| for |key| under live/.
  Lineage make_lineage(const std::string &name, EVP_PKEY *key);

  // write_config writes |file| (relative to the configuration directory) with
  // mode 0600: the keyset, label "service key", the password file, libcl,
  // mode 0640, owner nobody:nogroup, a reload that appends a line to the
  // reload log, and then |extra| lines, which replace a key of the same name.
  void write_config(const std::string &file, const std::string &keyset_path,
                    const std::map<std::string, std::string> &extra = {});

  // use_stand_in makes a copy of the installed programs in the scratch
  // directory with the stand-in converter as its karnovelt, and runs that
  // copy from then on. A configuration's label tells the stand-in what to
  // do (see stand_in_karnovelt.cpp).
  void use_stand_in();

  // The environment every run gets: the configuration and lock directories.
  std::vector<std::string> base_env() const;

  // request builds a run of |program| (relative to the prefix) with |args|
  // and the base environment plus |env|.
  RunRequest request(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}) const;
  // certbot_request runs the certbot hook for |name| (default: the lineage).
  RunRequest certbot_request(const std::string &name = "") const;
  RunResult run_certbot(const std::string &name = "") const;

  // keyset_holds reports whether |path| is a keyset that opens with the
  // password and holds |chain_der| in order under "service key".
  bool keyset_holds(const std::string &path, const std::vector<std::string> &chain_der) const;
  // The reload log's lines.
  std::vector<std::string> reloads() const { return read_lines(reload_log); }
  // entries lists what |path| holds, sorted.
  static std::vector<std::string> entries(const std::string &path);
  // record reads the record of the configuration |name| (default: the
  // lineage's); it fails the test when there is none.
  DeployRecord record(const std::string &name = "") const;
  // check runs `karnovelt-deploy --check` with |args|.
  RunResult check(const std::vector<std::string> &args) const;
  // publish_first deploys once, so that a keyset exists, and returns a copy
  // of its bytes.
  std::string publish_first();
};

// Another account: |body| runs in a child that has dropped to uid and gid
// 65534 and returns its exit status. The child writes one byte to |ready_fd|
// when it is ready for the run; start returns once that byte is read.
class OtherAccount {
 public:
  using Body = std::function<int(int ready_fd)>;
  void start(const Body &body);
  // finish ends the child if it still runs and returns its exit status, or
  // -1 when it had to be ended.
  int finish();
  ~OtherAccount();

 private:
  pid_t pid_ = -1;
};

// watch_and_act is an OtherAccount body: it watches |dir| with inotify for
// |events| on a name other than |except|, and on the first calls |act| with
// the name; it returns |act|'s status, or 2 when nothing came within a
// minute. It needs to read |dir|.
OtherAccount::Body watch_and_act(const std::string &dir, uint32_t events, const std::string &except,
                                 const std::function<int(const std::string &name)> &act);

// with_deadline makes a run's alongside function end the program with
// SIGKILL when it still runs after |seconds|, and set |*hung|; |then| runs
// first, with the program's process id.
std::function<void(pid_t)> with_deadline(int seconds, bool *hung,
                                         const std::function<void(pid_t)> &then = {});

// existing_directory returns |path| when it is a directory of the machine's,
// or else the nearest directory above it that is.
std::string existing_directory(const std::string &path);

// over_machine returns a run's in_child that gives the run a mount
// namespace of its own, in which the machine's directory |machine_dir| (an
// existing one) shows the tree |layer| over the machine's own files there,
// or nothing at all when |layer| is empty. Nothing outside the run sees it.
std::function<bool()> over_machine(const std::string &layer, const std::string &machine_dir);

// SystemLog is a system log of the test's own: a datagram socket in |dir|,
// which it makes, that a run sees as /dev/log, in a private mount namespace
// whose /dev holds links to the real entries.
class SystemLog {
 public:
  explicit SystemLog(const std::string &dir);
  SystemLog(const SystemLog &) = delete;
  SystemLog &operator=(const SystemLog &) = delete;
  ~SystemLog();
  // attach makes |*request| run with this log as its /dev/log.
  void attach(RunRequest *request) const;
  // messages returns what arrived since the last call, each message without
  // its priority, time and "karnovelt-deploy[PID]: ".
  std::vector<std::string> messages();

 private:
  std::string dir_;
  int socket_ = -1;
};

// waiting_for_lock waits, at most five seconds, until |pid| runs |program|
// (not the test's own child before it executes the program) and has a file
// open whose path begins with |lock_prefix|: a wait for a lock held
// elsewhere is then under way. It reports whether that came.
bool waiting_for_lock(pid_t pid, const std::string &program, const std::string &lock_prefix);

// under_strace returns |program| run under strace with |options|, which
// follows that process alone (not its children) and writes its calls to
// |trace|; a sanitized program runs there without LeakSanitizer.
RunRequest under_strace(const RunRequest &program, const std::string &trace,
                        const std::vector<std::string> &options);

// is_private_name reports whether |name| is the deploy program's private
// directory's: ".karnovelt-deploy-" and 32 hexadecimal digits.
bool is_private_name(const std::string &name);

// chown_tree gives |path| to the other account.
void give_to_other(const std::string &path);

}  // namespace test

#endif  // KARNOVELT_TESTS_DEPLOY_DEPLOY_FIXTURE_H

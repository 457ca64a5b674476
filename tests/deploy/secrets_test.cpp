// SPDX-License-Identifier: Apache-2.0
// No secret in the deploy program's own process: traced with strace -f, a
// check, a deployment and the fingerprints of a key and chain open the
// password file, the private key and the toolkit's library only in the
// children they start (a path-only open while a path's trust is walked
// aside), and the children do open them.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "deploy_fixture.h"

namespace test {
namespace {

// Open is one open of a file that the trace shows.
struct Open {
  long pid;
  bool from_cwd;  // an absolute path, or one relative to the working directory
  std::string path;
  bool path_only;  // O_PATH
};

// TracedRun is one run of the deploy program under strace -f: the program's
// own process and the opens of every process.
struct TracedRun {
  RunResult result;
  long own_pid = 0;
  std::vector<Open> opens;

  // opened_by_own tells whether the program's own process opened |path| for
  // more than its path: by that path, or by its last name relative to a
  // directory's descriptor, as a walk one name at a time does.
  bool opened_by_own(const std::string &path) const {
    std::string base = path.substr(path.rfind('/') + 1);
    for (const Open &open : opens) {
      bool named = open.path == path || (!open.from_cwd && open.path == base);
      if (open.pid == own_pid && named && !open.path_only) {
        return true;
      }
    }
    return false;
  }
  // opened_by_child tells whether another process opened |path| by that path.
  bool opened_by_child(const std::string &path) const {
    for (const Open &open : opens) {
      if (open.pid != own_pid && open.path == path) {
        return true;
      }
    }
    return false;
  }
};

class SecretsTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    write_config(lineage.name + ".conf", keyset, {{"warn_days", "0"}});
#ifdef KARNOVELT_SANITIZED
    GTEST_SKIP() << "LeakSanitizer fails every traced process; the plain build runs these tests";
#endif
    ASSERT_EQ(access(kStrace, X_OK), 0) << "strace is not installed";
  }

  // traced runs the deploy program with |args| under strace -f.
  TracedRun traced(const std::vector<std::string> &args) const {
    std::string trace = dir.file("trace");
    unlink(trace.c_str());
    RunRequest run_request = request("sbin/karnovelt-deploy", args);
    std::string program = run_request.program;
    run_request.program = kStrace;
    run_request.argv0 = "strace";
    run_request.args = {
        "-f", "-qq",         "-s", "4096", "-e",   "trace=execve,open,openat,openat2,creat",
        "-e", "signal=none", "-o", trace,  program};
    run_request.args.insert(run_request.args.end(), args.begin(), args.end());
    TracedRun out;
    out.result = run(run_request);
    parse(read_lines(trace), program, &out);
    return out;
  }

  // parse reads strace's lines: "PID call(arguments) = result", with the
  // directory of an openat as a number or AT_FDCWD, and paths quoted.
  static void parse(const std::vector<std::string> &lines, const std::string &program,
                    TracedRun *out) {
    for (const std::string &line : lines) {
      size_t name_at = line.find_first_not_of("0123456789");
      size_t open_paren = line.find('(');
      if (name_at == 0 || name_at == std::string::npos || open_paren == std::string::npos) {
        continue;
      }
      long pid = std::stol(line.substr(0, name_at));
      std::string call = line.substr(name_at, open_paren - name_at);
      call.erase(0, call.find_first_not_of(' '));
      std::string arguments = line.substr(open_paren + 1);
      size_t quote = arguments.find('"');
      size_t end = quote == std::string::npos ? quote : arguments.find('"', quote + 1);
      if (end == std::string::npos) {
        continue;
      }
      std::string path = arguments.substr(quote + 1, end - quote - 1);
      std::string directory = arguments.substr(0, quote);
      if (call == "execve") {
        if (out->own_pid == 0 && path == program) {
          out->own_pid = pid;
        }
      } else if (call == "open" || call == "openat" || call == "openat2" || call == "creat") {
        bool from_cwd = directory.empty() || directory == "AT_FDCWD, " || path[0] == '/';
        bool path_only = arguments.find("O_PATH", end) != std::string::npos;
        out->opens.push_back({pid, from_cwd, path, path_only});
      }
    }
  }

  // expect_secrets_in_children checks the three files: none opened by the
  // program's own process; the children opened those in |opened|.
  void expect_secrets_in_children(const TracedRun &run, const std::set<std::string> &opened) const {
    ASSERT_NE(run.own_pid, 0) << "no execve of the program in the trace";
    ASSERT_FALSE(run.opens.empty());
    for (const std::string &path :
         {password_file, lineage.key, std::string(LIBCL_DEFAULT_LIBRARY)}) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(run.opened_by_own(path)) << "the deploy program's own process opened it";
      if (opened.count(path) != 0) {
        EXPECT_TRUE(run.opened_by_child(path)) << "no child opened it";
      }
    }
  }

  static constexpr const char *kStrace = "/usr/bin/strace";
};

TEST_F(SecretsTest, ACheckOpensNoSecret) {
  RunResult published = run_certbot();
  ASSERT_EQ(published.exit_status, 0) << published.err;
  TracedRun run = traced({"--check"});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.out << run.result.err;
  EXPECT_EQ(run.result.out.rfind("OK " + lineage.name + " " + keyset + ": published at ", 0), 0u)
      << run.result.out;
  expect_secrets_in_children(run, {password_file, LIBCL_DEFAULT_LIBRARY});
}

TEST_F(SecretsTest, TheFingerprintsOpenNoKey) {
  TracedRun run = traced({"--fingerprints", "--key", lineage.key, "--cert", lineage.chain});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out.rfind("{\"public_key_sha256\":", 0), 0u) << run.result.out;
  expect_secrets_in_children(run, {lineage.key});
}

TEST_F(SecretsTest, ADeploymentOpensNoSecret) {
  TracedRun run = traced({"--name", lineage.name, "--key", lineage.key, "--cert", lineage.chain});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, line({"published ", keyset, " for ", lineage.name}));
  expect_secrets_in_children(run, {password_file, lineage.key, LIBCL_DEFAULT_LIBRARY});
}

}  // namespace
}  // namespace test

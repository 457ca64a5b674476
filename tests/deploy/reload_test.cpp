// SPDX-License-Identifier: Apache-2.0
// The reload command as a service's own would misbehave: one that never
// exits, one that leaves a process behind holding what it was given, one
// that fails, and two deployments of one keyset whose reloads would meet.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "deploy_fixture.h"

namespace test {
namespace {

namespace fs = std::filesystem;

// gone reports whether the process |pid| has ended: no such process, or one
// that has ended and waits for its parent.
bool gone(pid_t pid) {
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!fs::exists(stat)) {
    return true;
  }
  std::string text = read_file(stat);
  size_t state = text.rfind(')');
  return state != std::string::npos && state + 2 < text.size() && text[state + 2] == 'Z';
}

// read_pids waits until |path| holds |count| lines and returns them as
// process ids; fewer when they do not come within ten seconds.
std::vector<pid_t> read_pids(const std::string &path, size_t count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 1000 && pids.size() < count; i++) {
    pids.clear();
    for (const std::string &line : read_lines(path)) {
      pids.push_back(static_cast<pid_t>(std::stoi(line)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pids;
}

class ReloadTest : public DeployTest {
 protected:
  // The lineage's certificate is good for a day: warn_days 0 keeps it OK.
  void SetUp() override {
    DeployTest::SetUp();
    configure({});
  }
  // configure writes the lineage's configuration with |extra| as well.
  void configure(const std::map<std::string, std::string> &extra) {
    std::map<std::string, std::string> values = extra;
    values["warn_days"] = "0";
    write_config(lineage.name + ".conf", keyset, values);
  }
  std::string check_line(const std::string &state, const std::string &reason) const {
    return state + " " + lineage.name + " " + keyset + ": " + reason + "\n";
  }
};

// A reload that never exits is killed, with every process of its group, once
// reload_timeout has passed; the line, the record and the check say so.
TEST_F(ReloadTest, AReloadThatNeverExitsIsKilledAtItsTimeout) {
  std::string pids = dir.file("reload.pids");
  configure({{"reload_timeout", "1"},
             {"reload", "echo $$ > " + pids + "; sleep 60 & echo $! >> " + pids + "; wait"}});
  RunRequest certbot = certbot_request();
  bool hung = false;
  certbot.alongside = with_deadline(20, &hung);
  RunResult result = run(certbot);
  EXPECT_FALSE(hung) << "the deployment waited for the reload";
  const std::string timed_out =
      line({"replaced ", keyset, ", but reload timed out after 1 second and was killed"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, timed_out);
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
  std::vector<pid_t> started = read_pids(pids, 2);
  ASSERT_EQ(started.size(), 2u);
  for (pid_t pid : started) {
    EXPECT_TRUE(gone(pid)) << "process " << pid << " of the reload still runs";
    kill(pid, SIGKILL);
  }
  DeployRecord recorded = record();
  EXPECT_TRUE(recorded.attempt.published);
  EXPECT_EQ(recorded.attempt.line + "\n", timed_out);
  EXPECT_EQ(recorded.published.reload, ReloadOutcome::failed);
  RunResult checked = check({lineage.name});
  EXPECT_EQ(checked.exit_status, 2);
  EXPECT_EQ(checked.out,
            check_line("CRITICAL", "published, reload failed: " + recorded.attempt.line));
}

// A reload that starts a service in the background (`nohup svc &`) leaves it
// nothing of the caller's: its input is /dev/null and its output a pipe of
// the deploy program's, closed once the reload's shell has exited, so that a
// caller that reads the deploy program's output to its end, as certbot does,
// gets the end when the deploy program exits. What the reload wrote itself
// is passed on.
TEST_F(ReloadTest, AServiceTheReloadStartsHoldsNothingOfTheCallers) {
  std::string pid_file = dir.file("service.pid");
  configure(
      {{"reload", "echo reloading; echo warming up >&2; nohup sleep 60 & echo $! > " + pid_file}});
  RunRequest certbot = certbot_request();
  std::string callers_output;
  std::string service_input;
  std::vector<std::string> service_output;
  certbot.alongside = [&](pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    for (int i = 0; i < 5000 && fs::read_symlink(proc + "/exe", ignored) != certbot.program; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    callers_output = fs::read_symlink(proc + "/fd/1", ignored).string();
    std::vector<pid_t> started = read_pids(pid_file, 1);
    if (started.size() != 1) {
      return;
    }
    std::string fds = "/proc/" + std::to_string(started[0]) + "/fd/";
    service_input = fs::read_symlink(fds + "0", ignored).string();
    for (const char *fd : {"1", "2"}) {
      service_output.push_back(fs::read_symlink(fds + fd, ignored).string());
    }
    // The deploy program is done once its line is out; only then is the
    // service let go, so that a caller waiting on it would still wait.
    for (int i = 0; i < 2000 && !gone(pid); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(started[0], SIGKILL);
  };
  RunResult result = run(certbot);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "reloading\n" + line({"published ", keyset, " for ", lineage.name}));
  EXPECT_EQ(result.err, "warming up\n");
  EXPECT_EQ(callers_output.rfind("pipe:", 0), 0u) << callers_output;
  EXPECT_EQ(service_input, "/dev/null");
  ASSERT_EQ(service_output.size(), 2u);
  for (const std::string &output : service_output) {
    EXPECT_EQ(output.rfind("pipe:", 0), 0u) << output;
    EXPECT_NE(output, callers_output) << "the service holds the caller's pipe";
  }
}

// A reload that fails leaves the keyset published and the attempt failed:
// the check says so and the metric counts the attempt failed, through a
// later failed attempt too, until an attempt publishes and reloads.
TEST_F(ReloadTest, AFailedReloadIsCriticalUntilAnAttemptReloads) {
  std::string textfile = dir.file("karnovelt.prom");
  const std::string failed_metric = "karnovelt_deploy_last_attempt_failed{name=\"" + lineage.name +
                                    "\",keyset=\"" + keyset + "\"} ";
  auto metric = [&] {
    RunResult checked = check({"--metrics", textfile, lineage.name});
    std::string text = read_file(textfile);
    size_t at = text.find(failed_metric);
    return at == std::string::npos ? std::string() : text.substr(at + failed_metric.size(), 1);
  };
  configure({{"reload", "exit 3"}});
  RunResult result = run_certbot();
  const std::string reload_failed =
      line({"replaced ", keyset, ", but reload exited with status 3"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, reload_failed);
  RunResult checked = check({lineage.name});
  EXPECT_EQ(checked.exit_status, 2);
  EXPECT_EQ(checked.out,
            check_line("CRITICAL", "published, reload failed: " +
                                       reload_failed.substr(0, reload_failed.size() - 1)));
  EXPECT_EQ(metric(), "1");

  // A later attempt that fails keeps the reload's failure in view.
  ASSERT_EQ(chmod(password_file.c_str(), 0644), 0);
  configure({});
  result = run_certbot();
  EXPECT_EQ(result.exit_status, 1);
  checked = check({lineage.name});
  EXPECT_EQ(checked.exit_status, 2);
  EXPECT_NE(checked.out.find("; published, reload failed"), std::string::npos) << checked.out;
  EXPECT_EQ(metric(), "1");

  // One that publishes and reloads ends it.
  ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);
  result = run_certbot();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  checked = check({lineage.name});
  EXPECT_EQ(checked.exit_status, 0) << checked.out;
  EXPECT_EQ(metric(), "0");
}

// Two deployments of one keyset, the first held in a slow converter: the
// second waits for the first's lock, reload included, so that the two
// reloads never overlap though the first's takes three seconds, far longer
// than the second's conversion.
TEST_F(ReloadTest, TwoDeploymentsOfOneKeysetReloadOneAfterTheOther) {
  use_stand_in();
  std::string release = dir.file("release");
  std::string pid_file = release + ".pid";
  std::string log = dir.file("reloads.log");
  std::string first_done = dir.file("first-reload");
  write_config(lineage.name + ".conf", keyset,
               {{"label", "hold:" + release},
                {"reload", "echo start >> " + log + "; [ -e " + first_done + " ] || { touch " +
                               first_done + "; sleep 3; }; echo end >> " + log}});
  RunResult second;
  std::atomic<bool> second_waited = false;
  RunRequest first_run = certbot_request();
  first_run.alongside = [&](pid_t) {
    read_pids(pid_file, 1);
    RunRequest second_run = certbot_request();
    second_run.alongside = [&](pid_t pid) {
      second_waited = waiting_for_lock(pid, second_run.program, lock_dir + "/keyset-");
      write_file(release, "");
    };
    second = run(second_run);
  };
  RunResult first = run(first_run);
  EXPECT_TRUE(second_waited) << "the second deployment did not wait for the first's lock";
  const std::string published = line({"published ", keyset, " for ", lineage.name});
  EXPECT_EQ(first.out, published);
  EXPECT_EQ(second.out, published);
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(read_lines(log), (std::vector<std::string>{"start", "end", "start", "end"}));
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
}

}  // namespace
}  // namespace test

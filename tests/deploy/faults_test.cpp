// SPDX-License-Identifier: Apache-2.0
// What the program does when the converter, the system or a signal works
// against it: a converter that leaves something other than its one file
// (played by the stand-in), a failing sync, a name swapped while the keyset
// is sealed, a failing signal mask, and termination signals during the
// conversion, to the program or to karnovelt.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "deploy_fixture.h"
#include "os/fd.h"

namespace test {
namespace {

namespace fs = std::filesystem;

class FaultTest : public DeployTest {
 protected:
  std::string before;
  size_t reloads_before = 1;

  void SetUp() override {
    DeployTest::SetUp();
    before = publish_first();
  }

  // expect_unchanged checks a failed run with |err| that left the keyset and
  // its directory as they were and ran no reload.
  void expect_unchanged(const RunResult &result, const std::string &err) {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, err);
    EXPECT_TRUE(read_file(keyset) == before) << "the keyset changed";
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
    EXPECT_EQ(reloads().size(), reloads_before);
  }

  // private_dir returns the program's private directory in the service
  // directory, or "".
  std::string private_dir() const {
    for (const std::string &name : entries(service)) {
      if (is_private_name(name)) {
        return service + "/" + name;
      }
    }
    return "";
  }
};

TEST_F(FaultTest, WhatTheConverterLeavesMustBeItsOneFile) {
  use_stand_in();
  std::string elsewhere = dir.file("elsewhere");
  std::string secret = dir.file("secret");
  write_file(secret, "root's secret\n", 0600);
  const std::string not_made = kPrefix +
                               "the new keyset is not the single-link file karnovelt made; " +
                               keyset + " is unchanged\n";
  struct Case {
    std::string label;
    std::string err;
  } cases[] = {
      {"two-links:" + elsewhere, not_made},
      {"symlink:" + secret, not_made},
      {"fifo", not_made},
      {"foreign", not_made},
      {"silent",
       kPrefix + "karnovelt exited with status 2 without a word; " + keyset + " is unchanged\n"},
      // karnovelt runs with no held or ignored signal, an empty environment,
      // and no descriptor but the three, its private directory and the
      // sealed chain.
      {"report",
       line({lineage.name, ": ", keyset,
             ": SigBlk 0000000000000000 SigIgn 0000000000000000 environment 0 descriptors 0 1 2 "
             "3 4 passed directory 0700 chain sealed"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    write_config(lineage.name + ".conf", keyset, {{"label", c.label}});
    bool hung = false;
    RunRequest certbot = certbot_request();
    certbot.alongside = with_deadline(20, &hung);
    RunResult result = run(certbot);
    EXPECT_FALSE(hung);
    expect_unchanged(result, c.err);
    for (const std::string &path : {elsewhere, secret}) {
      struct stat status;
      if (stat(path.c_str(), &status) == 0) {
        EXPECT_EQ(status.st_uid, 0u) << path;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
      }
    }
    fs::remove(elsewhere);
  }
}

// The new keyset is synced, then renamed, then its directory synced, and
// after it the attempt's record the same way, before the reload and again
// after it; when either sync of the keyset fails, the keyset is as it was.
TEST_F(FaultTest, SyncsInOrderAndEachFailureLeavesTheKeyset) {
  RunRequest traced = certbot_request();
  traced.trace = dir.file("trace");
  RunResult result = run(traced);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(trace_of(read_lines(traced.trace), {"fsync", "renameat"}),
            (std::vector<std::string>{"fsync file", "renameat", "fsync directory", "fsync file",
                                      "renameat", "fsync directory", "fsync file", "renameat",
                                      "fsync directory"}));
  before = read_file(keyset);
  reloads_before = 2;
  struct {
    const char *fault;
    std::string err;
  } cases[] = {
      {"fsync:1", "cannot sync the new keyset (Input/output error); " + keyset + " is unchanged"},
      {"fsync:2",
       "cannot sync the directory of " + keyset + " (Input/output error); it is unchanged"},
      {"renameat:1",
       "cannot rename the new keyset over " + keyset + " (Permission denied); it is unchanged"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    RunRequest failing = certbot_request();
    failing.fault = c.fault;
    expect_unchanged(run(failing), kPrefix + c.err + "\n");
  }
}

// A file system that makes the rename and reports it as failed has
// published the keyset: the run says so and goes on to the reload.
TEST_F(FaultTest, ARenameMadeButReportedFailedIsAPublication) {
  RunRequest failing = certbot_request();
  failing.trace = dir.file("trace");
  failing.env.push_back("KARNOVELT_FAULT_AFTER=renameat:1");
  RunResult result = run(failing);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, line({"published ", keyset, " for ", lineage.name}));
  EXPECT_EQ(trace_of(read_lines(failing.trace), {"renameat", "fault"}),
            (std::vector<std::string>{"renameat", "fault after renameat", "renameat", "renameat"}));
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
  EXPECT_TRUE(read_file(keyset) != before) << "the keyset is the old one";
  EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
  EXPECT_EQ(reloads().size(), 2u);
}

// Another name put in the fresh keyset's place while it is sealed is
// noticed before the rename.
TEST_F(FaultTest, ANameSwappedWhileSealed) {
  RunRequest held = certbot_request();
  std::string release = dir.file("release");
  held.trace = dir.file("trace");
  held.env.insert(held.env.end(), {"KARNOVELT_HOLD=fsync:1", "KARNOVELT_HOLD_RELEASE=" + release});
  std::atomic<bool> swapped = false;
  held.alongside = [&](pid_t) {
    for (int i = 0; i < 5000 && !swapped; i++) {
      std::vector<std::string> lines = read_lines(held.trace);
      if (std::find(lines.begin(), lines.end(), "hold fsync") != lines.end()) {
        std::string other = service + "/other";
        write_file(other, "another file\n", 0600);
        swapped = rename(other.c_str(), (private_dir() + "/new.p15").c_str()) == 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    write_file(release, "");
  };
  RunResult result = run(held);
  EXPECT_TRUE(swapped);
  expect_unchanged(result, kPrefix + "the new keyset was replaced while it was sealed; " + keyset +
                               " is unchanged\n");
}

// A run killed after the rename leaves its private directory with a second
// link to the keyset it replaced; the next deployment, under the lock,
// removes it and any other that a killed run left (one that holds nothing,
// or karnovelt's staging directory with its keyset), and leaves alone every
// directory that is not such a leftover: one holding another name, of
// another mode or owner, one that a running deployment holds, a link, and
// one of another name.
TEST_F(FaultTest, WhatAKilledRunLeftIsRemovedByTheNext) {
  RunRequest killed = certbot_request();
  killed.trace = dir.file("trace");
  killed.env.insert(killed.env.end(),
                    {"KARNOVELT_HOLD=fsync:2", "KARNOVELT_HOLD_RELEASE=" + dir.file("never")});
  killed.alongside = [&](pid_t pid) {
    for (int i = 0; i < 5000; i++) {
      std::vector<std::string> lines = read_lines(killed.trace);
      if (std::find(lines.begin(), lines.end(), "hold fsync") != lines.end()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill(pid, SIGKILL);
  };
  ASSERT_EQ(run(killed).signal, SIGKILL);
  std::string left = private_dir();
  ASSERT_NE(left, "");
  ASSERT_EQ(entries(left), std::vector<std::string>{"previous.p15"});

  auto private_name = [](char digit) { return ".karnovelt-deploy-" + std::string(32, digit); };
  auto made = [&](char digit, mode_t mode) {
    std::string path = service + "/" + private_name(digit);
    EXPECT_EQ(mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  std::string empty = made('0', 0700);
  std::string staging = made('1', 0700) + "/.karnovelt-" + std::string(32, 'f');
  ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
  write_file(staging + "/keyset.p15", "staged\n", 0600);
  write_file(made('2', 0700) + "/other", "not ours\n", 0600);
  write_file(made('3', 0755) + "/new.p15", "ours\n", 0600);
  give_to_other(made('4', 0700));
  UniqueFd held(open(made('5', 0700).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  ASSERT_EQ(symlink(empty.c_str(), (service + "/" + private_name('6')).c_str()), 0);
  ASSERT_EQ(mkdir((service + "/.karnovelt-deploy-other").c_str(), 0700), 0);

  RunResult result = run_certbot();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
  std::vector<std::string> kept = {".karnovelt-deploy-other", "server.p15"};
  for (char digit : {'2', '3', '4', '5', '6'}) {
    kept.push_back(private_name(digit));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(service), kept);
  EXPECT_FALSE(fs::exists(left)) << "the second link to the keyset replaced is still there";
}

TEST_F(FaultTest, ASignalMaskThatCannotBeSet) {
  RunRequest failing = certbot_request();
  failing.fault = "sigprocmask:1";
  expect_unchanged(run(failing),
                   kPrefix + "cannot hold the termination signals; " + keyset + " is unchanged\n");
}

// wait_until_gone waits until the process |pid| no longer exists.
void wait_until_gone(pid_t pid) {
  for (int i = 0; i < 6000 && kill(pid, 0) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t read_pid(const std::string &path) {
  for (int i = 0; i < 6000; i++) {
    std::vector<std::string> lines = read_lines(path);
    if (!lines.empty()) {
      return static_cast<pid_t>(std::stoi(lines[0]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// A termination signal to the program while karnovelt converts: the keyset
// is not replaced, nothing is left, and the signal ends the program.
TEST_F(FaultTest, ATerminationSignalDuringTheConversion) {
  use_stand_in();
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    std::string release = dir.file("release-" + std::to_string(number));
    write_config(lineage.name + ".conf", keyset, {{"label", "hold:" + release}});
    RunRequest certbot = certbot_request();
    pid_t converter = -1;
    certbot.alongside = [&](pid_t pid) {
      converter = read_pid(release + ".pid");
      kill(pid, number);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      write_file(release, "");
    };
    RunResult result = run(certbot);
    ASSERT_GT(converter, 0);
    wait_until_gone(converter);
    EXPECT_EQ(result.signal, number);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kPrefix + "stopped by SIG" + sigabbrev_np(number) + " before " + keyset +
                              " was replaced; it is unchanged\n");
    EXPECT_TRUE(read_file(keyset) == before) << "the keyset changed";
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
    EXPECT_EQ(reloads().size(), 1u);
  }
}

// has_staging reports whether karnovelt's staging directory is in |path| or
// in a directory inside it.
bool has_staging(const std::string &path, int depth) {
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(path, ignored)) {
    std::string name = entry.path().filename();
    if (name.rfind(".karnovelt-", 0) == 0 && name.size() == 11 + 32 &&
        name.find_first_not_of("0123456789abcdef", 11) == std::string::npos) {
      return true;
    }
    if (depth > 0 && entry.is_directory(ignored) && has_staging(entry.path(), depth - 1)) {
      return true;
    }
  }
  return false;
}

// SIGTERM to karnovelt while it converts: it finishes its keyset, then
// dies by the signal; whatever it made is gone.
TEST_F(FaultTest, KarnoveltEndedByASignal) {
  use_stand_in();
  std::string release = dir.file("release");
  write_config(lineage.name + ".conf", keyset, {{"label", "hold:" + release}});
  RunRequest certbot = certbot_request();
  std::atomic<bool> sent = false;
  certbot.alongside = [&](pid_t) {
    pid_t converter = read_pid(release + ".pid");
    write_file(release, "");
    for (int i = 0; i < 20000 && converter > 0 && !sent; i++) {
      if (has_staging(service, 1)) {
        sent = kill(converter, SIGTERM) == 0;
      }
    }
  };
  RunResult result = run(certbot);
  ASSERT_TRUE(sent);
  expect_unchanged(result,
                   kPrefix + "karnovelt was ended by SIGTERM; " + keyset + " is unchanged\n");
}

}  // namespace
}  // namespace test

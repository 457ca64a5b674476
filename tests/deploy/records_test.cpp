// SPDX-License-Identifier: Apache-2.0
// What the program leaves for monitors: a record for every keyset of every
// attempt, none for a test run, and `--check` on the command line: its
// refusals, the names it takes, and what it says when the state directory or
// the textfile's directory will not do.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "deploy_fixture.h"
#include "records/state_directory.h"

namespace test {
namespace {

namespace fs = std::filesystem;

class RecordsTest : public DeployTest {
 protected:
  // The lineage's certificate is good for a day: warn_days 0 keeps it OK.
  void SetUp() override {
    DeployTest::SetUp();
    write_config(lineage.name + ".conf", keyset, {{"warn_days", "0"}});
  }
};

TEST_F(RecordsTest, EveryKeysetOfEveryAttemptIsRecorded) {
  std::string drop_in = lineage.name + ".d";
  ASSERT_EQ(mkdir((config_dir + "/" + drop_in).c_str(), 0700), 0);
  std::string second_password = dir.file("secrets/second.pass");
  write_file(second_password, password + "\n", 0600);
  std::string second = dir.file("service/second.p15");
  write_config(drop_in + "/second.conf", second,
               {{"password_file", second_password}, {"warn_days", "0"}});
  RunResult result = run_certbot();
  ASSERT_EQ(result.exit_status, 0) << result.err;
  for (const auto &[name, path] :
       {std::pair{lineage.name, keyset}, std::pair{lineage.name + ".d/second", second}}) {
    SCOPED_TRACE(name);
    DeployRecord published = record(name);
    EXPECT_EQ(published.name, name);
    EXPECT_EQ(published.keyset, path);
    EXPECT_EQ(published.label, "service key");
    EXPECT_EQ(published.key, lineage.key);
    EXPECT_EQ(published.cert, lineage.chain);
    EXPECT_TRUE(published.attempt.published);
    EXPECT_EQ(published.attempt.line + "\n", line({"published ", path, " for ", name}));
    ASSERT_TRUE(published.has_published);
    EXPECT_EQ(published.published.chain.chain_sha256.size(), 2u);
  }
  struct stat status = {};
  ASSERT_EQ(stat((state_dir + "/" + drop_in).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  // One keyset failing: its record says so with karnovelt's line and keeps
  // what it last published; the other is published again.
  DeployRecord before = record(lineage.name + ".d/second");
  ASSERT_EQ(chmod(second_password.c_str(), 0644), 0);
  result = run_certbot();
  EXPECT_EQ(result.exit_status, 1);
  DeployRecord failed = record(lineage.name + ".d/second");
  EXPECT_FALSE(failed.attempt.published);
  EXPECT_EQ(failed.attempt.line + "\n",
            karnovelt_failed(lineage.name + ".d/second", second, "protected password input"));
  EXPECT_EQ(result.err, failed.attempt.line + "\n");
  EXPECT_EQ(failed.published.keyset_sha256, before.published.keyset_sha256);
  EXPECT_EQ(failed.published.time, before.published.time);
  EXPECT_TRUE(record(lineage.name).attempt.published);
}

TEST_F(RecordsTest, ARunStoppedBeforeAnyDeploymentIsEachKeysetsFailedAttempt) {
  publish_first();
  // The lineage renewed with an ECDSA key, which karnovelt would refuse.
  EVP_PKEY *ec = ec_key();
  write_file(lineage.key, pem_key(ec, KeyEncoding::pkcs8), 0600);
  write_file(lineage.chain, make_chain(2, ec).pem(), 0644);
  RunResult result = run_certbot();
  EXPECT_EQ(result.exit_status, 1);
  DeployRecord failed = record(lineage.name);
  EXPECT_FALSE(failed.attempt.published);
  EXPECT_EQ(failed.attempt.line + "\n", result.err);
  EXPECT_TRUE(failed.has_published);
}

// A state directory that others may write, sticky or not, or one that is
// full or read-only, takes no record, nor one whose file or directory cannot
// be synced (here, as it is written after the reload): the keyset is
// published and reloaded all the same, and the line and the status say the
// record is missing; for a full or read-only one, the check says so too. The
// full and the read-only directories are mounts over the state directory in
// the run's own mount namespace.
TEST_F(RecordsTest, ARecordThatCannotBeWrittenLeavesTheKeysetPublished) {
  publish_first();
  const char *state = state_dir.c_str();
  auto private_mounts = [] {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  };
  const std::string missing =
      kPrefix + lineage.name + ": the record of this attempt cannot be written: ";
  const std::string fresh = lineage.name + ".json: cannot create ." + lineage.name + ".json.";
  const std::string record_file = lineage.name + ".json: ";
  struct Case {
    const char *name;
    std::function<bool()> in_child = nullptr;
    std::string why = "";  // how the reason begins and ends
    std::string end = "";
    const char *fault = "";
    mode_t mode = 0755;
    bool marked = false;  // the check can tell why the record is missing
    bool reload = true;   // one is configured: the record is written twice
  } cases[] = {
      {.name = "sticky, others may write", .why = state_dir + ": refused: ", .mode = 01777},
      {.name = "others may write", .why = state_dir + ": refused: ", .mode = 0777},
      {.name = "the file's sync fails",
       .why = record_file + "cannot sync it (Input/output error)\n",
       .fault = "fsync:5"},
      {.name = "the one record's sync fails, without a reload",
       .why = record_file + "cannot sync it (Input/output error)\n",
       .fault = "fsync:3",
       .reload = false},
      {.name = "the directory's sync fails",
       .why = record_file + "replaced, but its directory cannot be synced (Input/output error)\n",
       .fault = "fsync:6"},
      {.name = "full",
       .in_child =
           [=] {
             return private_mounts() &&
                    mount("tmpfs", state, "tmpfs", 0, "nr_inodes=1,mode=0755") == 0;
           },
       .why = fresh,
       .end = " (No space left on device)\n",
       .marked = true},
      {.name = "read-only",
       .in_child =
           [=] {
             return private_mounts() && mount(state, state, nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, state, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
           },
       .why = fresh,
       .end = " (Read-only file system)\n",
       .marked = true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(state, c.mode), 0);
    // An empty value leaves the fixture's reload out.
    std::map<std::string, std::string> extra = {{"warn_days", "0"}};
    if (!c.reload) {
      extra["reload"] = "";
    }
    write_config(lineage.name + ".conf", keyset, extra);
    std::string before = read_file(keyset);
    size_t reloads_before = reloads().size();
    RunRequest certbot = certbot_request();
    certbot.in_child = c.in_child;
    certbot.fault = c.fault;
    RunResult result = run(certbot);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, line({"published ", keyset, " for ", lineage.name}));
    std::string start = missing + c.why;
    EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
    EXPECT_TRUE(result.err.size() >= c.end.size() &&
                result.err.compare(result.err.size() - c.end.size(), c.end.size(), c.end) == 0)
        << result.err;
    EXPECT_TRUE(read_file(keyset) != before) << "the keyset was not published";
    EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
    EXPECT_EQ(reloads().size(), reloads_before + (c.reload ? 1 : 0));
    if (c.marked) {
      // The check sees the record before: its reason is not "changed
      // outside", but why the record is missing.
      ASSERT_EQ(chmod(state, 0755), 0);
      RunResult checked = check({lineage.name});
      EXPECT_EQ(checked.exit_status, 2);
      const std::string published_at =
          "CRITICAL " + lineage.name + " " + keyset + ": published at ";
      ASSERT_EQ(checked.out.substr(0, published_at.size()), published_at) << checked.out;
      EXPECT_EQ(checked.out.substr(published_at.size() + kTimeTextSize - 1),
                ", but its record could not be written: " + result.err.substr(missing.size()));
    }
  }
  // The next deployment that writes its record removes the mark beside the
  // keyset.
  ASSERT_EQ(chmod(state, 0755), 0);
  EXPECT_TRUE(fs::exists(service + "/.server.p15.unrecorded"));
  RunResult healed = run_certbot();
  EXPECT_EQ(healed.exit_status, 0) << healed.err;
  EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
  EXPECT_EQ(check({lineage.name}).exit_status, 0);
}

TEST_F(RecordsTest, ATestRunLeavesNoRecord) {
  RunRequest test_run = certbot_request();
  test_run.args = {"--test"};
  RunResult result = run(test_run);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  struct stat status;
  EXPECT_NE(stat(state_dir.c_str(), &status), 0);
}

TEST_F(RecordsTest, CheckTakesItsOptionsOnceAndNamesOfConfigurations) {
  publish_first();
  const std::string help = "; the forms are in karnovelt-deploy --help\n";
  const std::string textfile = dir.file("karnovelt.prom");
  struct Case {
    std::vector<std::string> args;
    int status;
    bool textfile;    // the textfile is written
    std::string out;  // the start of standard output
    std::string err;
  };
  const std::string ok = "OK " + lineage.name + " " + keyset + ": published at ";
  const std::string array = "[\n{\"name\":\"" + lineage.name + "\",";
  const Case kCases[] = {
      {{}, 0, false, ok, ""},
      {{lineage.name}, 0, false, ok, ""},
      // Options after the names are options.
      {{lineage.name, "--metrics", textfile}, 0, true, ok, ""},
      {{"--metrics", textfile, lineage.name, "--json"}, 0, true, array, ""},
      {{"--json", lineage.name}, 0, false, array, ""},
      {{"--json", "--json"}, 3, false, "", kPrefix + "bad argument '--json': given twice" + help},
      {{"--metrics"}, 3, false, "", kPrefix + "bad argument '--metrics': it needs a value" + help},
      {{"--metrics", ""}, 3, false, "", kPrefix + "--metrics must be an absolute path\n"},
      {{lineage.name, "--metrics", "karnovelt.prom"},
       3,
       false,
       "",
       kPrefix + "--metrics must be an absolute path\n"},
      {{"--colour"}, 3, false, "", kPrefix + "bad argument '--colour'" + help},
      {{"unknown.example.test"},
       3,
       false,
       "UNKNOWN unknown.example.test: not configured in " + config_dir + "\n",
       ""},
      {{"../www"}, 3, false, "UNKNOWN ../www: not a configuration's name\n", ""},
      // A name cannot add a line of its own.
      {{"w\nOK www"}, 3, false, "UNKNOWN w\\x0aOK www: not a configuration's name\n", ""},
      {{lineage.name + ".d/none"},
       3,
       false,
       "UNKNOWN " + lineage.name + ".d/none: not configured in " + config_dir + "\n",
       ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    unlink(textfile.c_str());
    RunResult result = check(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out.substr(0, c.out.size()), c.out) << result.out;
    bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
    if (!json) {
      EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), c.out.empty() ? 0 : 1)
          << result.out;
    }
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(access(textfile.c_str(), F_OK) == 0, c.textfile);
  }
  EXPECT_EQ(reloads().size(), 1u) << "a check ran reload";
}

TEST_F(RecordsTest, CheckSaysWhenItCannotTrustTheRecordsOrWriteTheTextfile) {
  publish_first();
  // A textfile in a directory that does not exist: the keysets' lines, a
  // line of its own, and at least UNKNOWN.
  RunResult result = check({"--metrics", dir.file("missing/karnovelt.prom")});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out.rfind("OK ", 0), 0u) << result.out;
  EXPECT_EQ(result.err, kPrefix + dir.file("missing") +
                            ": cannot be opened (No such file or "
                            "directory)\n");
  // A textfile whose file or directory cannot be synced is not written as
  // far as the check can tell: its line, and at least UNKNOWN.
  const std::string textfile = dir.file("karnovelt.prom");
  const struct {
    const char *fault;
    std::string err;
  } sync_faults[] = {
      {"fsync:1", textfile + ": cannot sync it (Input/output error)"},
      {"fsync:2", textfile + ": replaced, but its directory cannot be synced (Input/output error)"},
  };
  for (const auto &c : sync_faults) {
    SCOPED_TRACE(c.fault);
    RunRequest failing = request("sbin/karnovelt-deploy", {"--check", "--metrics", textfile});
    failing.fault = c.fault;
    result = run(failing);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out.rfind("OK ", 0), 0u) << result.out;
    EXPECT_EQ(result.err, kPrefix + c.err + "\n");
  }
  // Every series once, and every line once, however often a name is given.
  result = check({"--metrics", textfile, lineage.name, lineage.name});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out.find(lineage.name + " " + keyset, result.out.find('\n')), std::string::npos)
      << result.out;
  for (const char *series : {"karnovelt_keyset_not_after_seconds{", "karnovelt_keyset_state{",
                             "karnovelt_deploy_last_success_timestamp_seconds{",
                             "karnovelt_deploy_last_attempt_failed{"}) {
    SCOPED_TRACE(series);
    std::string metrics = read_file(textfile);
    size_t first = metrics.find(std::string("\n") + series);
    ASSERT_NE(first, std::string::npos) << metrics;
    EXPECT_EQ(metrics.find(std::string("\n") + series, first + 1), std::string::npos) << metrics;
  }
  // A state directory that others may write is not read, sticky or not:
  // the sticky bit keeps no one from planting a record under a free name.
  for (mode_t mode : {0777, 01777, 0770}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(state_dir.c_str(), mode), 0);
    result = check({});
    EXPECT_EQ(result.exit_status, 3);
    const std::string refused = "UNKNOWN " + lineage.name + " " + keyset +
                                ": the state directory is refused: " + state_dir + ": refused: ";
    EXPECT_EQ(result.out.substr(0, refused.size()), refused) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  }
  ASSERT_EQ(chmod(state_dir.c_str(), 0755), 0);
  // Without any configuration, or without the directory: nothing to say,
  // and OK.
  ASSERT_EQ(unlink((config_dir + "/" + lineage.name + ".conf").c_str()), 0);
  for (bool directory : {true, false}) {
    SCOPED_TRACE(directory ? "an empty directory" : "no directory");
    if (!directory) {
      ASSERT_EQ(rmdir(config_dir.c_str()), 0);
    }
    result = check({"--json"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "[\n]\n");
    EXPECT_EQ(result.err, "");
  }
}

// On Debian the textfile's directory lies in one that the prometheus account
// owns: that account can put a link of its own in the directory's place.
TEST_F(RecordsTest, CheckWritesNoTextfileThroughADirectoryAnotherAccountControls) {
  publish_first();
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string theirs = dir.file("prometheus");
  std::string textfiles = theirs + "/node-exporter";
  std::string elsewhere = dir.file("elsewhere");
  for (const std::string &made : {theirs, textfiles, elsewhere}) {
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
  }
  give_to_other(theirs);
  OtherAccount other;
  other.start([&](int ready_fd) {
    if (rename(textfiles.c_str(), (theirs + "/moved").c_str()) != 0 ||
        symlink(elsewhere.c_str(), textfiles.c_str()) != 0) {
      return 1;
    }
    return write(ready_fd, "r", 1) == 1 ? 0 : 1;
  });
  ASSERT_EQ(other.finish(), 0);
  RunResult result = check({"--metrics", textfiles + "/karnovelt.prom"});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out.rfind("OK ", 0), 0u) << result.out;
  EXPECT_EQ(result.err,
            kPrefix + theirs + ": refused: owned by uid 65534; it must be owned by root\n");
  EXPECT_EQ(entries(elsewhere), std::vector<std::string>{}) << "a textfile where the link points";
}

// A record that another account can write: it puts back the record of the
// last publication over that of the attempt that failed since.
TEST_F(RecordsTest, CheckTrustsNoRecordThatAnotherAccountCouldHaveWritten) {
  publish_first();
  std::string record_path = state_dir + "/" + lineage.name + ".json";
  std::string published = read_file(record_path);
  ASSERT_EQ(chmod(password_file.c_str(), 0644), 0);
  ASSERT_EQ(run_certbot().exit_status, 1);
  ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  give_to_other(record_path);
  OtherAccount other;
  other.start([&](int ready_fd) {
    int fd = open(record_path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 ||
        write(fd, published.data(), published.size()) != static_cast<ssize_t>(published.size())) {
      return 1;
    }
    close(fd);
    return write(ready_fd, "r", 1) == 1 ? 0 : 1;
  });
  ASSERT_EQ(other.finish(), 0);
  RunResult result = check({});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "UNKNOWN " + lineage.name + " " + keyset +
                            ": the record cannot be read: " + lineage.name +
                            ".json: refused: not a file of one link, owned by uid 0, that only "
                            "its owner may write\n");
}

// A keyset's directory given to another account after its deployment: every
// later deployment is refused, and that account replaces the keyset with a
// copy of its own of the same bytes.
TEST_F(RecordsTest, CheckHoldsTheKeysetsDirectoryToTheDeploymentsRule) {
  std::string published = publish_first();
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  give_to_other(service);
  OtherAccount other;
  other.start([&](int ready_fd) {
    std::string copy = service + "/copy";
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 ||
        write(fd, published.data(), published.size()) != static_cast<ssize_t>(published.size())) {
      return 1;
    }
    close(fd);
    if (rename(copy.c_str(), keyset.c_str()) != 0) {
      return 1;
    }
    return write(ready_fd, "r", 1) == 1 ? 0 : 1;
  });
  ASSERT_EQ(other.finish(), 0);
  RunResult result = check({});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "CRITICAL " + lineage.name + " " + keyset + ": its directory is refused: " +
                            service + ": refused: owned by uid 65534; it must be owned by root\n");
  RunResult deployment = run_certbot();
  EXPECT_EQ(deployment.exit_status, 1);
  EXPECT_NE(
      deployment.err.find(service + ": refused: owned by uid 65534; it must be owned by root"),
      std::string::npos)
      << deployment.err;
}

}  // namespace
}  // namespace test

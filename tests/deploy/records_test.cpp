// SPDX-License-Identifier: Apache-2.0
// What the program leaves for monitors: a record for every keyset of every
// attempt, none for a test run, and `--check` on the command line: its
// refusals, the names it takes, and what it says when the state directory or
// the textfile's directory will not do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "deploy_fixture.h"
#include "records/state_directory.h"

namespace test {
namespace {

const std::string kKarnoveltPasswordLine =
    "karnovelt: failed during protected password input; no private data is printed.";

class RecordsTest : public DeployTest {
 protected:
  // The lineage's certificate is good for a day: warn_days 0 keeps it OK.
  void SetUp() override {
    DeployTest::SetUp();
    write_config(lineage.name + ".conf", keyset, {{"warn_days", "0"}});
  }

  // record reads the record of |name|; it fails the test when there is none.
  DeployRecord record(const std::string &name) const {
    int fd = -1;
    char err[1024] = "";
    DeployRecord out;
    EXPECT_EQ(open_state_directory(state_dir.c_str(), false, &fd, err, sizeof(err)),
              StateStatus::ok)
        << err;
    EXPECT_EQ(read_record(fd, name, &out, err, sizeof(err)), StateStatus::ok) << err;
    close(fd);
    return out;
  }
  RunResult check(const std::vector<std::string> &args) const {
    std::vector<std::string> all = {"--check"};
    all.insert(all.end(), args.begin(), args.end());
    return run(request("sbin/karnovelt-deploy", all));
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
  EXPECT_EQ(failed.attempt.line, kKarnoveltPasswordLine);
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

// A state directory that others may write, sticky or not, takes no record:
// the keyset is published, and the line and the status say the record is
// missing.
TEST_F(RecordsTest, ARecordIsNotWrittenWhereOthersMayWrite) {
  publish_first();
  for (mode_t mode : {01777, 0777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(state_dir.c_str(), mode), 0);
    std::string before = read_file(keyset);
    RunResult result = run_certbot();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, line({"published ", keyset, " for ", lineage.name}));
    const std::string missing = kPrefix + lineage.name +
                                ": the record of this attempt cannot be written: " + state_dir +
                                ": refused: ";
    EXPECT_EQ(result.err.substr(0, missing.size()), missing) << result.err;
    EXPECT_TRUE(read_file(keyset) != before) << "the keyset was not published";
  }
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
    std::string out;  // the start of standard output
    std::string err;
    bool textfile;  // the textfile is written
  };
  const std::string ok = "OK " + lineage.name + " " + keyset + ": published at ";
  const Case kCases[] = {
      {{}, 0, ok, "", false},
      {{lineage.name}, 0, ok, "", false},
      // Options after the names are options.
      {{lineage.name, "--metrics", textfile}, 0, ok, "", true},
      {{"--metrics", textfile, lineage.name, "--json"},
       0,
       "[\n{\"name\":\"" + lineage.name,
       "",
       true},
      {{"--json", "--json"}, 3, "", kPrefix + "bad argument '--json': given twice" + help, false},
      {{"--metrics"}, 3, "", kPrefix + "bad argument '--metrics': it needs a value" + help, false},
      {{"--metrics", ""}, 3, "", kPrefix + "--metrics must be an absolute path\n", false},
      {{lineage.name, "--metrics", "karnovelt.prom"},
       3,
       "",
       kPrefix + "--metrics must be an absolute path\n",
       false},
      {{"--colour"}, 3, "", kPrefix + "bad argument '--colour'" + help, false},
      {{"unknown.example.test"},
       3,
       "UNKNOWN unknown.example.test: not configured in " + config_dir + "\n",
       "",
       false},
      {{"../www"}, 3, "UNKNOWN ../www: not a configuration's name\n", "", false},
      // A name cannot add a line of its own.
      {{"w\nOK www"}, 3, "UNKNOWN w\\x0aOK www: not a configuration's name\n", "", false},
      {{lineage.name + ".d/none"},
       3,
       "UNKNOWN " + lineage.name + ".d/none: not configured in " + config_dir + "\n",
       "",
       false},
      {{"--json", lineage.name}, 0, "[\n{\"name\":\"" + lineage.name + "\",", "", false},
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
  EXPECT_EQ(result.err, kPrefix + dir.file("missing/karnovelt.prom") +
                            ": cannot open its directory (No such file or directory)\n");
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

}  // namespace
}  // namespace test

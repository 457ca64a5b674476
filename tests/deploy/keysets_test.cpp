// SPDX-License-Identifier: Apache-2.0
// A certificate's keysets: none (skipped), several (each on its own), a
// test run (nothing changes), a key karnovelt would refuse (nothing is
// touched, and the line names the fix), the lock, and failures after the
// conversion.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <openssl/evp.h>

#include "deploy_fixture.h"
#include "os/digest.h"

namespace test {
namespace {

namespace fs = std::filesystem;

TEST_F(DeployTest, WithoutConfigurationALineageIsSkippedWhateverItsKey) {
  Lineage ec = make_lineage("ec.example.test", ec_key());
  for (const std::string &name : {std::string("unconfigured.example.test"), ec.name}) {
    SCOPED_TRACE(name);
    if (name != ec.name) {
      make_lineage(name, rsa_key(2048));
    }
    RunResult result = run_certbot(name);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, line({"no ", config_dir, "/", name, ".conf or ", config_dir, "/", name,
                                ".d/*.conf; ", name, " skipped"}));
  }
  EXPECT_EQ(entries(service), std::vector<std::string>{});

  // No configuration directory at all is no configuration, where only root
  // could have left it out; where another account could have removed it, it
  // is refused.
  ASSERT_EQ(mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);
  for (const std::string &missing : {dir.file("missing"), dir.file("open/missing")}) {
    SCOPED_TRACE(missing);
    RunRequest certbot = certbot_request();
    certbot.env.push_back("KARNOVELT_DEPLOY_CONFIG_DIR=" + missing);
    certbot.env.erase(certbot.env.begin());  // the base configuration directory
    RunResult result = run(certbot);
    bool trusted = missing == dir.file("missing");
    EXPECT_EQ(result.exit_status, trusted ? 0 : 1);
    EXPECT_EQ(result.out, trusted
                              ? line({"no ", missing, "/", lineage.name, ".conf or ", missing, "/",
                                      lineage.name, ".d/*.conf; ", lineage.name, " skipped"})
                              : "");
    EXPECT_EQ(result.err,
              trusted
                  ? ""
                  : line({dir.file("open"),
                          ": refused: mode 0777 lets group or others write it; nothing was run"}));
  }
}

class SeveralKeysets : public DeployTest {
 protected:
  std::string keyset_a = dir.file("service-a/a.p15");
  std::string keyset_b = dir.file("service-b/b.p15");
  std::string drop_in;

  void SetUp() override {
    DeployTest::SetUp();
    drop_in = config_dir + "/" + lineage.name + ".d";
    ASSERT_EQ(mkdir(dir.file("service-a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("service-b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(drop_in.c_str(), 0700), 0);
    // Written b first: the order is the names'.
    write_config(lineage.name + ".d/b.conf", keyset_b);
    write_config(lineage.name + ".d/a.conf", keyset_a);
    // Neither is a configuration.
    write_file(drop_in + "/.hidden.conf", "colour = red\n", 0600);
    write_file(drop_in + "/notes.txt", "colour = red\n", 0600);
  }
};

TEST_F(SeveralKeysets, EachIsDeployedOnItsOwn) {
  RunResult result = run_certbot();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kPrefix + "published " + keyset + " for " + lineage.name + "\n" + kPrefix +
                            "published " + keyset_a + " for " + lineage.name + ".d/a\n" + kPrefix +
                            "published " + keyset_b + " for " + lineage.name + ".d/b\n");
  for (const std::string &path : {keyset, keyset_a, keyset_b}) {
    EXPECT_TRUE(keyset_holds(path, lineage.chain_der)) << path;
  }
  EXPECT_EQ(reloads(),
            (std::vector<std::string>{keyset + " " + lineage.dir, keyset_a + " " + lineage.dir,
                                      keyset_b + " " + lineage.dir}));
  EXPECT_EQ(entries(lock_dir).size(), 3u) << "a lock for each keyset";

  // Without NAME.conf, the drop-ins alone.
  ASSERT_EQ(unlink((config_dir + "/" + lineage.name + ".conf").c_str()), 0);
  result = run_certbot();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kPrefix + "published " + keyset_a + " for " + lineage.name + ".d/a\n" +
                            kPrefix + "published " + keyset_b + " for " + lineage.name + ".d/b\n");
}

// One that fails leaves the others published, and the status says so.
TEST_F(SeveralKeysets, OneFailingDoesNotStopTheOthers) {
  std::string open_password = dir.file("secrets/open.pass");
  write_file(open_password, password + "\n", 0644);
  write_config(lineage.name + ".d/a.conf", keyset_a, {{"password_file", open_password}});
  write_config(lineage.name + ".d/c.conf", keyset_b + "-c", {{"colour", "red"}});
  RunResult result = run_certbot();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, kPrefix + "published " + keyset + " for " + lineage.name + "\n" + kPrefix +
                            "published " + keyset_b + " for " + lineage.name + ".d/b\n");
  EXPECT_EQ(result.err,
            karnovelt_failed(lineage.name + ".d/a", keyset_a, "protected password input") +
                kPrefix + drop_in + "/c.conf line 2: unknown key 'colour'; nothing was run\n");
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
  EXPECT_TRUE(keyset_holds(keyset_b, lineage.chain_der));
  EXPECT_EQ(entries(dir.file("service-a")), std::vector<std::string>{});
  EXPECT_EQ(reloads().size(), 2u);
}

// A NAME.d that another account could change is refused with a line of its
// own, in the system log as well, while NAME.conf is deployed; the check
// says so too.
TEST_F(SeveralKeysets, ADropInDirectoryNotRootsAloneIsRefused) {
  const std::string rule = ": refused: not a directory of uid 0 that only its owner may write";
  std::string elsewhere = dir.file("drop-ins");
  struct Case {
    const char *name;
    std::function<void()> make;
    std::string err;
  } cases[] = {
      {"group-writable", [&] { ASSERT_EQ(chmod(drop_in.c_str(), 0770), 0); }, drop_in + rule},
      {"writable by others", [&] { ASSERT_EQ(chmod(drop_in.c_str(), 0703), 0); }, drop_in + rule},
      {"another account's", [&] { give_to_other(drop_in); }, drop_in + rule},
      {"a symbolic link",
       [&] {
         ASSERT_EQ(rename(drop_in.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), drop_in.c_str()), 0);
       },
       drop_in + ": refused: a symbolic link"},
      {"a file",
       [&] {
         ASSERT_EQ(rename(drop_in.c_str(), elsewhere.c_str()), 0);
         write_file(drop_in, "", 0600);
       },
       drop_in + ": refused: not a directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    SystemLog log(dir.file(std::string("log-") + std::to_string(&c - cases)));
    RunRequest certbot = certbot_request();
    log.attach(&certbot);
    RunResult result = run(certbot);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, line({"published ", keyset, " for ", lineage.name}));
    const std::string refused = kPrefix + c.err + "; nothing was run";
    EXPECT_EQ(result.err, refused + "\n");
    EXPECT_EQ(log.messages(), (std::vector<std::string>{lineage.name + ": published " + keyset,
                                                        lineage.name + ".d: failed: " + refused}));
    EXPECT_EQ(entries(dir.file("service-a")), std::vector<std::string>{});
    EXPECT_EQ(entries(dir.file("service-b")), std::vector<std::string>{});

    RunResult check = run(request("sbin/karnovelt-deploy", {"--check", lineage.name + ".d/a"}));
    EXPECT_EQ(check.exit_status, 3);
    EXPECT_EQ(check.out, "UNKNOWN " + lineage.name + ".d: configuration refused: " + c.err + "\n");

    // Put right again for the next case.
    if (!fs::is_directory(fs::symlink_status(drop_in))) {
      ASSERT_EQ(unlink(drop_in.c_str()), 0);
      ASSERT_EQ(rename(elsewhere.c_str(), drop_in.c_str()), 0);
    }
    ASSERT_EQ(chown(drop_in.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(drop_in.c_str(), 0700), 0);
  }
}

// A drop-in whose name breaks the rule of names is refused before anything
// runs for it: a control character would forge a line, and a name too long
// for its record's temporary name would be published without a record.
// The longest name taken is published and recorded.
TEST_F(SeveralKeysets, DropInNamesKeepToTheRuleOfNames) {
  const std::string longest(200, 'n');
  const std::string too_long(240, 'x');
  std::string keyset_c = dir.file("service-a/c.p15");
  std::string keyset_long = dir.file("service-a/long.p15");
  std::string keyset_utf8 = dir.file("service-b/utf8.p15");
  write_config(lineage.name + ".d/c\nOK www.conf", keyset_c);
  write_config(lineage.name + ".d/" + longest + ".conf", keyset_long, {{"warn_days", "0"}});
  write_config(lineage.name + ".d/" + too_long + ".conf", keyset_a + "-x");
  write_config(lineage.name + ".d/caf\xc3\xa9.conf", keyset_utf8);
  const std::string rule =
      ": refused: a name is 1 to 200 bytes of UTF-8 without control characters or '/', and does "
      "not begin with '.'; nothing was run\n";
  RunResult result = run_certbot();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out,
            line({"published ", keyset, " for ", lineage.name}) +
                line({"published ", keyset_a, " for ", lineage.name, ".d/a"}) +
                line({"published ", keyset_b, " for ", lineage.name, ".d/b"}) +
                line({"published ", keyset_utf8, " for ", lineage.name, ".d/caf\xc3\xa9"}) +
                line({"published ", keyset_long, " for ", lineage.name, ".d/", longest}));
  EXPECT_EQ(result.err, kPrefix + drop_in + "/c\\x0aOK www.conf" + rule + kPrefix + drop_in + "/" +
                            too_long + ".conf" + rule);
  EXPECT_FALSE(fs::exists(keyset_c));
  EXPECT_FALSE(fs::exists(keyset_a + "-x"));
  EXPECT_EQ(reloads().size(), 5u);
  for (const std::string &name : {longest, std::string("caf\xc3\xa9")}) {
    EXPECT_TRUE(fs::exists(state_dir + "/" + lineage.name + ".d/" + name + ".json")) << name;
  }
  RunResult check =
      run(request("sbin/karnovelt-deploy", {"--check", lineage.name + ".d/" + longest}));
  EXPECT_EQ(check.exit_status, 0) << check.out;
}

// A test run proves each conversion and says what a real run would do; it
// replaces nothing and runs no reload. Its status is a real run's.
TEST_F(SeveralKeysets, ATestRunChangesNothing) {
  publish_first();
  std::map<std::string, std::pair<std::string, ino_t>> published;
  for (const std::string &path : {keyset, keyset_a, keyset_b}) {
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    published[path] = {read_file(path), status.st_ino};
  }
  size_t reloads_before = reloads().size();
  write_config(lineage.name + ".d/a.conf", keyset_a,
               {{"owner", "root:nogroup"}, {"mode", "0604"}, {"reload", ""}});
  // certbot's hook takes --test as well, as `karnovelt-deploy --test --certbot`.
  const struct {
    bool failing;
    bool hook;
  } cases[] = {{false, false}, {false, true}, {true, false}};
  for (const auto &[failing, hook] : cases) {
    SCOPED_TRACE(std::string(failing ? "one failing" : "all passing") + (hook ? ", the hook" : ""));
    if (failing) {
      write_file(password_file + ".b", password + "\n", 0640);
      write_config(lineage.name + ".d/b.conf", keyset_b, {{"password_file", password_file + ".b"}});
    }
    RunRequest test_run = certbot_request();
    if (!hook) {
      test_run.program = prefix + "/sbin/karnovelt-deploy";
      test_run.args = {"--test", "--certbot"};
    } else {
      test_run.args = {"--test"};
    }
    RunResult result = run(test_run);
    EXPECT_EQ(result.exit_status, failing ? 1 : 0);
    std::string reload_line = "echo \"$KARNOVELT_KEYSET $RENEWED_LINEAGE\" >> " + reload_log;
    std::string expected = line({"test of ", lineage.name, " passed; would publish ", keyset,
                                 ", owner nobody:nogroup, mode 0640, reload: ", reload_line}) +
                           line({"test of ", lineage.name, ".d/a passed; would publish ", keyset_a,
                                 ", owner root:nogroup, mode 0604, reload: none"});
    if (!failing) {
      expected += line({"test of ", lineage.name, ".d/b passed; would publish ", keyset_b,
                        ", owner nobody:nogroup, mode 0640, reload: ", reload_line});
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, failing ? karnovelt_failed(lineage.name + ".d/b", keyset_b,
                                                     "protected password input")
                                  : "");
    for (const auto &[path, was] : published) {
      struct stat now;
      ASSERT_EQ(stat(path.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, was.second) << path;
      EXPECT_TRUE(read_file(path) == was.first) << path << " changed";
    }
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
    EXPECT_EQ(entries(dir.file("service-a")), std::vector<std::string>{"a.p15"});
    EXPECT_EQ(entries(dir.file("service-b")), std::vector<std::string>{"b.p15"});
    EXPECT_EQ(reloads().size(), reloads_before);
  }
}

// A key that karnovelt would refuse is refused before anything is touched,
// with the fix for the client that called.
TEST_F(DeployTest, ARefusedKeyNamesTheClientsFix) {
  Lineage ec = make_lineage("ec.example.test", ec_key());
  Lineage small = make_lineage("small.example.test", rsa_key(1024));
  Lineage mixed = make_lineage("mixed.example.test", rsa_key(2048));
  const std::string rule = "karnovelt takes only RSA keys of 2048 to 4096 bits";
  struct Case {
    const Lineage *l;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string found;  // the file and the key
    std::string fix;
  };
  auto explicit_args = [](const Lineage &l, const std::string &client) {
    std::vector<std::string> args = {"--name", l.name, "--key", l.key, "--cert", l.chain};
    if (!client.empty()) {
      args.insert(args.end(), {"--client", client});
    }
    return args;
  };
  const Case cases[] = {
      {&ec,
       "libexec/karnovelt/certbot-deploy-hook",
       {},
       {"RENEWED_LINEAGE=" + ec.dir},
       ec.chain + ": the key is EC of 256 bits",
       "; request the certificate with certbot's --key-type rsa --rsa-key-size 3072"},
      {&small,
       "sbin/karnovelt-deploy",
       {"--lego"},
       {"LEGO_CERT_DOMAIN=" + small.name, "LEGO_CERT_KEY_PATH=" + small.key,
        "LEGO_CERT_PATH=" + small.chain},
       small.chain + ": the key is RSA of 1024 bits",
       "; run lego with --key-type rsa2048 (or rsa4096)"},
      {&ec,
       "libexec/karnovelt/dehydrated-hook",
       {"deploy_cert", ec.name, ec.key, "/c", ec.chain, "/ch", "1"},
       {},
       ec.chain + ": the key is EC of 256 bits",
       "; set KEY_ALGO=rsa in dehydrated's configuration"},
      {&ec,
       "sbin/karnovelt-deploy",
       explicit_args(ec, "uacme"),
       {},
       ec.chain + ": the key is EC of 256 bits",
       "; run uacme with -t RSA"},
      {&small,
       "sbin/karnovelt-deploy",
       explicit_args(small, ""),
       {},
       small.chain + ": the key is RSA of 1024 bits",
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program + " " + c.found);
    write_config(c.l->name + ".conf", keyset);
    RunResult result = run(request(c.program, c.args, c.env));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, line({c.found, "; ", rule, c.fix, "; nothing was run"}));
    EXPECT_EQ(entries(service), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(lock_dir));
  }
  // The key file is karnovelt's alone to read: one that is not its chain's
  // leaf's key, whatever it says of its type, is karnovelt's to refuse.
  write_file(mixed.key, "-----BEGIN EC PRIVATE KEY-----\n", 0600);
  write_config(mixed.name + ".conf", keyset);
  RunResult result = run(request("sbin/karnovelt-deploy", explicit_args(mixed, "certbot")));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, karnovelt_failed(mixed.name, keyset, "private key input (RSA only)"));
  EXPECT_EQ(entries(service), std::vector<std::string>{});
}

// signal_when_waiting sends |number| to |pid| once it waits for the lock
// (waiting_for_lock). It reports whether it sent the signal.
bool signal_when_waiting(pid_t pid, const std::string &program, const std::string &lock_prefix,
                         int number) {
  return waiting_for_lock(pid, program, lock_prefix) && kill(pid, number) == 0;
}

class LockTest : public DeployTest {
 protected:
  int held_fd = -1;

  // lock_path returns the path of the keyset's lock file.
  std::string lock_path() const {
    char hex[kSha256HexSize];
    EXPECT_EQ(sha256_hex(keyset.data(), keyset.size(), hex), 1);
    return lock_dir + "/keyset-" + hex + ".lock";
  }
  // hold_lock takes the keyset's lock as another deployment would, or, with
  // LOCK_SH, as a reader of it might.
  void hold_lock(int how = LOCK_EX) {
    ASSERT_TRUE(mkdir(lock_dir.c_str(), 0700) == 0 || errno == EEXIST);
    held_fd = open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(flock(held_fd, how), 0);
  }
  void TearDown() override {
    if (held_fd >= 0) {
      close(held_fd);
    }
  }
};

// The wait for a lock held, exclusively or shared, lasts lock_timeout to the
// millisecond, and the line says how long it was.
TEST_F(LockTest, TheWaitIsBounded) {
  std::string before = publish_first();
  write_config(lineage.name + ".conf", keyset, {{"lock_timeout", "1"}});
  const std::string start =
      kPrefix + keyset + " is locked by another deployment; gave up after waiting ";
  for (int how : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(how == LOCK_EX ? "held exclusively" : "held shared");
    hold_lock(how);
    auto begun = std::chrono::steady_clock::now();
    RunResult result = run_certbot();
    auto waited = std::chrono::steady_clock::now() - begun;
    close(held_fd);
    held_fd = -1;
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_GE(waited, std::chrono::seconds(1));
    ASSERT_EQ(result.err.substr(0, start.size()), start) << result.err;
    // "S.HH seconds": the seconds waited, to the hundredth.
    std::string said = result.err.substr(start.size());
    EXPECT_EQ(said.size(), 13u) << said;
    EXPECT_EQ(said.substr(4), " seconds\n") << said;
    EXPECT_EQ(said.find_first_not_of("0123456789."), 4u) << said;
    EXPECT_GE(std::stod(said), 1.0) << said;
    EXPECT_TRUE(read_file(keyset) == before) << "the keyset changed";
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
  }
}

// What only root could plant in the lock directory is refused all the same:
// a lock file with a second link, a symbolic link at the lock's name, and a
// lock directory to be made in a parent that others may write.
TEST_F(LockTest, WhatRootCouldPlantInTheLockDirectoryIsRefused) {
  std::string before = publish_first();
  std::string elsewhere = dir.file("elsewhere");
  std::string open_parent = dir.file("open");
  struct Case {
    const char *name;
    std::function<void()> plant;
    std::string lock_directory;
    std::string err;
  } cases[] = {
      {"a second link to the lock file",
       [&] {
         hold_lock();
         close(held_fd);
         held_fd = -1;
         ASSERT_EQ(link(lock_path().c_str(), (lock_dir + "/second").c_str()), 0);
       },
       lock_dir,
       line({"the lock of ", keyset, " is not a file of one link that only uid 0 may open"})},
      {"a symbolic link at the lock's name",
       [&] {
         ASSERT_EQ(mkdir(lock_dir.c_str(), 0700), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), lock_path().c_str()), 0);
       },
       lock_dir,
       line({"cannot open the lock of ", keyset, " (Too many levels of symbolic links)"})},
      {"a missing lock directory in a parent others may write",
       [&] {
         ASSERT_EQ(mkdir(open_parent.c_str(), 0777), 0);
         ASSERT_EQ(chmod(open_parent.c_str(), 0777), 0);
       },
       open_parent + "/lock",
       line({open_parent, ": refused: mode 0777 lets group or others write it; nothing was run"})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock_dir);
    c.plant();
    RunRequest certbot = certbot_request();
    for (std::string &entry : certbot.env) {
      if (entry.rfind("KARNOVELT_DEPLOY_LOCK_DIR=", 0) == 0) {
        entry = "KARNOVELT_DEPLOY_LOCK_DIR=" + c.lock_directory;
      }
    }
    RunResult result = run(certbot);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(fs::exists(elsewhere)) << "the link was followed";
    EXPECT_FALSE(fs::exists(open_parent + "/lock")) << "made before its parent was checked";
    EXPECT_TRUE(read_file(keyset) == before) << "the keyset changed";
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
  }
}

// A termination signal during the wait ends the program at once, with one
// line, and nothing is left.
TEST_F(LockTest, TerminationSignalsEndTheWait) {
  std::string before = publish_first();
  hold_lock();
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(number));
    RunRequest certbot = certbot_request();
    std::atomic<bool> sent = false;
    auto start = std::chrono::steady_clock::now();
    certbot.alongside = [&](pid_t pid) {
      sent = signal_when_waiting(pid, certbot.program, lock_dir + "/keyset-", number);
    };
    RunResult result = run(certbot);
    ASSERT_TRUE(sent);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(result.signal, number);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kPrefix + "stopped by SIG" + sigabbrev_np(number) +
                              " while waiting for the lock of " + keyset + "; it is unchanged\n");
    EXPECT_TRUE(read_file(keyset) == before) << "the keyset changed";
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
  }
}

TEST_F(LockTest, TheLockDirectoryMustBeRootsAlone) {
  struct Case {
    const char *name;
    mode_t mode;
    uid_t owner;
    std::string err;
  } cases[] = {
      {"writable by others", 0777, 0,
       lock_dir + ": refused: mode 0777 lets group or others write it"},
      {"readable by others", 0755, 0,
       lock_dir + ": refused: a lock directory must be uid 0's with mode 0700"},
      {"another account's", 0700, kOtherUser,
       lock_dir + ": refused: owned by uid 65534; it must be owned by root"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock_dir);
    ASSERT_EQ(mkdir(lock_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(lock_dir.c_str(), c.mode), 0);
    ASSERT_EQ(chown(lock_dir.c_str(), c.owner, 0), 0);
    RunResult result = run_certbot();
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, kPrefix + c.err + "; nothing was run\n");
    EXPECT_EQ(entries(service), std::vector<std::string>{});
  }
}

// After the conversion: a rename that fails leaves nothing of the run, and
// a reload that fails is reported with the new keyset in place.
TEST_F(DeployTest, FailuresAfterTheConversion) {
  ASSERT_EQ(mkdir(keyset.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((keyset + "/inside").c_str(), 0755), 0);
  RunResult result = run_certbot();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, kPrefix + "cannot rename the new keyset over " + keyset +
                            " (Is a directory); it is unchanged\n");
  EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
  EXPECT_EQ(entries(keyset), std::vector<std::string>{"inside"});
  EXPECT_EQ(reloads().size(), 0u);
  fs::remove_all(keyset);

  write_config(lineage.name + ".conf", keyset, {{"reload", "exit 3"}});
  result = run_certbot();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, kPrefix + "replaced " + keyset + ", but reload exited with status 3\n");
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
  EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
}

// The deploy program itself never opens the private key, and opens the
// client's chain once: karnovelt gets the key's path and those same bytes.
TEST_F(DeployTest, TheKeyIsKarnoveltsAloneAndTheChainIsReadOnce) {
  std::string trace = dir.file("trace");
  RunResult result = run(under_strace(certbot_request(), trace, {"-e", "trace=open,openat"}));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  int key_opens = 0;
  int chain_opens = 0;
  for (const std::string &call : read_lines(trace)) {
    key_opens += call.find("\"" + lineage.key + "\"") != std::string::npos ? 1 : 0;
    chain_opens += call.find("\"" + lineage.chain + "\"") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(key_opens, 0);
  EXPECT_EQ(chain_opens, 1);
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
}

}  // namespace
}  // namespace test

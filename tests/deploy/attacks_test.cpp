// SPDX-License-Identifier: Apache-2.0
// Another account (uid 65534) against the deploy program, as it would try:
// racing the names in a directory it can write, holding a lock, changing the
// configuration, the library or a symbolic link on the keyset's path. Each
// attack won against certbot's earlier hook; here it either meets a refusal
// before anything is run or finds nothing it can reach.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "deploy_fixture.h"
#include "os/digest.h"

namespace test {
namespace {

namespace fs = std::filesystem;

const std::string kTheirs = "their keyset\n";

class AttackTest : public DeployTest {
 protected:
  std::string before;

  void SetUp() override {
    DeployTest::SetUp();
    // The other account may pass through the scratch directory.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    before = publish_first();
  }

  // expect_refused checks a run refused with |err| that changed nothing.
  void expect_refused(const RunResult &result, const std::string &err) {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kPrefix + err + "; nothing was run\n");
    EXPECT_TRUE(read_file(keyset) == before) << "the keyset changed";
    EXPECT_EQ(reloads().size(), 1u) << "no reload ran";
  }

  std::string refused_mode(const std::string &path, const char *mode) {
    return path + ": refused: mode " + mode + " lets group or others write it";
  }
};

// The other account's moves on the fresh name, each as soon as inotify
// tells of it: after karnovelt made it, or after the hook gave it its mode.
struct NameRace {
  const char *name;
  uint32_t events;
  std::function<int(const std::string &service, const std::string &name)> act;
};

// swap_in puts a file of the other account's at |name|, keeps a writable
// descriptor to it and, once that file has become the keyset, writes
// through it.
int swap_in(const std::string &service, const std::string &name) {
  std::string mine = service + "/mine";
  int fd = open(mine.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, kTheirs.data(), kTheirs.size()) < 0 ||
      rename(mine.c_str(), (service + "/" + name).c_str()) != 0) {
    return 1;
  }
  struct stat ours, keyset;
  fstat(fd, &ours);
  for (int i = 0; i < 500; i++) {
    if (stat((service + "/server.p15").c_str(), &keyset) == 0 && keyset.st_ino == ours.st_ino) {
      return pwrite(fd, "rewritten", 9, 0) == 9 ? 0 : 1;
    }
    usleep(10000);
  }
  return 0;
}

int fifo_in(const std::string &service, const std::string &name) {
  std::string fifo = service + "/fifo";
  return mkfifo(fifo.c_str(), 0666) == 0 &&
                 rename(fifo.c_str(), (service + "/" + name).c_str()) == 0
             ? 0
             : 1;
}

std::vector<NameRace> name_races(const std::string &secret) {
  return {
      {"a file of theirs after karnovelt made the name", IN_CREATE | IN_MOVED_TO, swap_in},
      {"a file of theirs after the mode was set", IN_ATTRIB, swap_in},
      {"root's secret from elsewhere onto the name", IN_CREATE | IN_MOVED_TO,
       [secret](const std::string &service, const std::string &name) {
         return rename(secret.c_str(), (service + "/" + name).c_str()) == 0 ? 0 : 1;
       }},
      {"a FIFO before the hook opens the name", IN_CREATE | IN_MOVED_TO, fifo_in},
      {"a FIFO before the rename", IN_ATTRIB, fifo_in},
  };
}

class NameRaceTest : public AttackTest {
 protected:
  std::string shared = dir.file("shared");
  std::string secret = dir.file("shared/secret");
  struct stat secret_status = {};

  void SetUp() override {
    AttackTest::SetUp();
    // Root's secret, in a directory the other account can write.
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    write_file(secret, "root's secret\n", 0600);
    ASSERT_EQ(stat(secret.c_str(), &secret_status), 0);
  }

  // race runs the certbot hook while the other account makes |race|'s move.
  RunResult race(const NameRace &race, bool *hung) {
    OtherAccount other;
    other.start(watch_and_act(service, race.events, "server.p15",
                              [&](const std::string &name) { return race.act(service, name); }));
    RunRequest certbot = certbot_request();
    certbot.alongside = with_deadline(20, hung);
    RunResult result = run(certbot);
    other.finish();
    return result;
  }

  // expect_secret_kept: root's secret, wherever it is now, kept its owner
  // and mode.
  void expect_secret_kept() {
    for (const std::string &path : {secret, keyset}) {
      struct stat status;
      if (lstat(path.c_str(), &status) == 0 && status.st_ino == secret_status.st_ino) {
        EXPECT_EQ(status.st_uid, 0u) << path;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << path;
      }
    }
  }
};

// The keyset's directory is writable by the other account: the program
// refuses it before anything is run, and no race has a name to take.
TEST_F(NameRaceTest, InADirectoryOthersCanWrite) {
  ASSERT_EQ(chmod(service.c_str(), 0777), 0);
  for (const NameRace &c : name_races(secret)) {
    SCOPED_TRACE(c.name);
    bool hung = false;
    RunResult result = race(c, &hung);
    EXPECT_FALSE(hung) << "the hook blocked";
    expect_refused(result, refused_mode(service, "0777"));
    expect_secret_kept();
    EXPECT_EQ(entries(service), std::vector<std::string>{"server.p15"});
  }
}

// A sticky directory that everyone may write is allowed: the fresh keyset
// is made in a directory of the program's own in it, which the other account
// can neither enter nor rename.
TEST_F(NameRaceTest, InAStickyDirectory) {
  ASSERT_EQ(chmod(service.c_str(), 01777), 0);
  for (const NameRace &c : name_races(secret)) {
    SCOPED_TRACE(c.name);
    bool hung = false;
    RunResult result = race(c, &hung);
    EXPECT_FALSE(hung) << "the hook blocked";
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
    struct stat status;
    ASSERT_EQ(lstat(keyset.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOtherUser);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_NE(status.st_ino, secret_status.st_ino);
    expect_secret_kept();
    for (const std::string &name : entries(service)) {
      EXPECT_TRUE(name == "server.p15" || name == "mine" || name == "fifo") << name;
    }
    fs::remove(service + "/mine");
    fs::remove(service + "/fifo");
  }
}

// The other account can only read the keyset's directory, and holds a lock
// on it: the program's lock is elsewhere, out of its reach.
TEST_F(AttackTest, ALockOnTheKeysetsDirectory) {
  OtherAccount other;
  std::string service_dir = service;
  other.start([service_dir](int ready_fd) {
    int fd = open(service_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready_fd, "r", 1) != 1) {
      return 1;
    }
    sleep(60);
    return 0;
  });
  RunRequest certbot = certbot_request();
  bool hung = false;
  certbot.alongside = with_deadline(20, &hung);
  RunResult result = run(certbot);
  EXPECT_FALSE(hung) << "the hook waited on the other account's lock";
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, kPrefix + "published " + keyset + " for " + lineage.name + "\n");
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
}

// The configuration directory is writable by the other account, which
// removes this lineage's configuration, or moves another lineage's in under
// its name.
TEST_F(AttackTest, AConfigurationDirectoryOthersCanWrite) {
  std::string other_keyset = dir.file("service-other/other.p15");
  std::string other_reloaded = dir.file("other-reloaded");
  ASSERT_EQ(mkdir(dir.file("service-other").c_str(), 0755), 0);
  ASSERT_EQ(chmod(config_dir.c_str(), 0777), 0);
  std::string ours = config_dir + "/" + lineage.name + ".conf";
  std::string theirs = config_dir + "/other.example.test.conf";
  for (bool move_other : {false, true}) {
    SCOPED_TRACE(move_other ? "another lineage's moved in" : "removed");
    write_config(lineage.name + ".conf", keyset);
    write_config("other.example.test.conf", other_keyset, {{"reload", "touch " + other_reloaded}});
    OtherAccount other;
    other.start([&](int ready_fd) {
      if (unlink(ours.c_str()) != 0 || (move_other && rename(theirs.c_str(), ours.c_str()) != 0)) {
        return 1;
      }
      return write(ready_fd, "r", 1) == 1 ? 0 : 1;
    });
    EXPECT_EQ(other.finish(), 0);
    RunResult result = run_certbot();
    expect_refused(result, refused_mode(config_dir, "0777"));
    EXPECT_FALSE(fs::exists(other_keyset));
    EXPECT_FALSE(fs::exists(other_reloaded));
  }
}

// The file that `library` names, or its directory, is within the other
// account's reach: what it put there never runs as root.
TEST_F(AttackTest, ALibraryOthersCanWrite) {
  std::string lib_dir = dir.file("lib");
  std::string library = lib_dir + "/libcl.so";
  std::string mark = lib_dir + "/constructor-ran";
  struct Case {
    const char *name;
    mode_t dir_mode;
    mode_t file_mode;
    uid_t file_owner;
    std::string err;
  } cases[] = {
      {"the file is theirs", 0755, 0755, kOtherUser,
       library + ": refused: owned by uid 65534; it must be owned by root"},
      {"the file is writable by all", 0755, 0777, 0, refused_mode(library, "0777")},
      // The sticky bit keeps others from a directory's names, not from a file.
      {"the file is writable by all, with the sticky bit", 0755, 01777, 0,
       refused_mode(library, "1777")},
      {"the directory is writable by all", 0777, 0755, 0, refused_mode(lib_dir, "0777")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lib_dir);
    ASSERT_EQ(mkdir(lib_dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(lib_dir.c_str(), c.dir_mode), 0);
    write_file(library, read_file(LIBCL_DEFAULT_LIBRARY), c.file_mode);
    ASSERT_EQ(chown(library.c_str(), c.file_owner, 0), 0);
    write_config(lineage.name + ".conf", keyset, {{"library", library}});
    OtherAccount other;
    std::string marker = read_file(CONSTRUCTOR_MARKER);
    other.start([&](int ready_fd) {
      // Replaced in place when it may write the file, else by a rename.
      std::string staged = lib_dir + "/staged.so";
      bool in_place = c.file_owner == kOtherUser || (c.file_mode & 02) != 0;
      std::ofstream out(in_place ? library : staged, std::ios::binary | std::ios::trunc);
      out << marker;
      out.close();
      if (!out || (!in_place && rename(staged.c_str(), library.c_str()) != 0)) {
        return 1;
      }
      return write(ready_fd, "r", 1) == 1 ? 0 : 1;
    });
    EXPECT_EQ(other.finish(), 0);
    RunResult result = run_certbot();
    expect_refused(result, c.err);
    EXPECT_FALSE(fs::exists(mark)) << "the other account's code ran as root";
  }
}

// A library that is not a regular file is refused before anything runs: a
// FIFO would hold the converter's load for good.
TEST_F(AttackTest, ALibraryThatIsNotARegularFile) {
  std::string library = dir.file("lib/libcl.so");
  ASSERT_EQ(mkdir(dir.file("lib").c_str(), 0755), 0);
  const struct {
    const char *name;
    std::function<int()> make;
  } cases[] = {
      {"a directory", [&] { return mkdir(library.c_str(), 0755); }},
      {"a FIFO", [&] { return mkfifo(library.c_str(), 0644); }},
      {"a device", [&] { return mknod(library.c_str(), S_IFCHR | 0644, makedev(1, 3)); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library);
    ASSERT_EQ(c.make(), 0);
    ASSERT_EQ(chmod(library.c_str(), 0755), 0);
    write_config(lineage.name + ".conf", keyset, {{"library", library}});
    RunRequest certbot = certbot_request();
    bool hung = false;
    certbot.alongside = with_deadline(20, &hung);
    RunResult result = run(certbot);
    EXPECT_FALSE(hung) << "the deployment waited on the library";
    expect_refused(result, library + ": refused: not a regular file");
  }
}

// The keyset's path goes through a symbolic link in a directory the other
// account can write; it points the link at a directory of its own.
TEST_F(AttackTest, ASymbolicLinkOnTheKeysetsPath) {
  std::string shared = dir.file("shared");
  std::string theirs = dir.file("shared/theirs");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  give_to_other(theirs);
  ASSERT_EQ(symlink(service.c_str(), (shared + "/link").c_str()), 0);
  write_config(lineage.name + ".conf", shared + "/link/server.p15");
  OtherAccount other;
  other.start([&](int ready_fd) {
    std::string link = shared + "/link";
    if (unlink(link.c_str()) != 0 || symlink(theirs.c_str(), link.c_str()) != 0) {
      return 1;
    }
    return write(ready_fd, "r", 1) == 1 ? 0 : 1;
  });
  EXPECT_EQ(other.finish(), 0);
  RunResult result = run_certbot();
  expect_refused(result, refused_mode(shared, "0777"));
  EXPECT_EQ(entries(theirs), std::vector<std::string>{}) << "nothing of ours in their directory";

  // A link that only root can change is followed.
  ASSERT_EQ(symlink(service.c_str(), dir.file("root-link").c_str()), 0);
  write_config(lineage.name + ".conf", dir.file("root-link/server.p15"));
  result = run_certbot();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
  EXPECT_TRUE(read_file(keyset) != before) << "the keyset did not change";
}

// The client's directory is the other account's, as lego's --path may be:
// it swaps the chain for another just after the keyset is replaced, while the
// reload runs. The record still describes the chain that karnovelt was
// given, which is the keyset's, and the check does not call the keyset OK.
TEST_F(AttackTest, AChainSwappedAfterThePublication) {
  write_config(lineage.name + ".conf", keyset, {{"warn_days", "0"}});
  Lineage other = make_lineage("other.example.test", rsa_key(2048, 7));
  std::string swapped = lineage.dir + "/swapped";
  give_to_other(lineage.dir);
  give_to_other(lineage.chain);
  write_config(lineage.name + ".conf", keyset,
               {{"warn_days", "0"},
                {"reload", "i=0; while [ ! -e " + swapped + " ] && [ $i -lt 2000 ]; do " +
                               "sleep 0.01; i=$((i+1)); done"}});
  std::string replacement = read_file(other.chain);
  OtherAccount account;
  account.start(watch_and_act(service, IN_MOVED_TO, "", [&](const std::string &name) {
    if (name != "server.p15") {
      return 5;
    }
    std::string fresh = lineage.dir + "/fullchain.new";
    std::ofstream(fresh) << replacement;
    return rename(fresh.c_str(), lineage.chain.c_str()) == 0 &&
                   open(swapped.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) >= 0
               ? 0
               : 1;
  }));
  RunResult result = run_certbot();
  EXPECT_EQ(account.finish(), 0);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  ASSERT_TRUE(keyset_holds(keyset, lineage.chain_der));
  ASSERT_EQ(read_file(lineage.chain), replacement);
  DeployRecord recorded = record();
  ASSERT_EQ(recorded.published.chain.chain_sha256.size(), lineage.chain_der.size());
  for (size_t i = 0; i < lineage.chain_der.size(); i++) {
    char digest[kSha256HexSize];
    ASSERT_EQ(sha256_hex(lineage.chain_der[i].data(), lineage.chain_der[i].size(), digest), 1);
    EXPECT_EQ(recorded.published.chain.chain_sha256[i], digest) << i;
  }
  RunResult checked = check({lineage.name});
  EXPECT_EQ(checked.exit_status, 2) << checked.out;
  EXPECT_EQ(checked.out.rfind("CRITICAL " + lineage.name + " " + keyset + ": ", 0), 0u)
      << checked.out;
}

}  // namespace
}  // namespace test

// SPDX-License-Identifier: Apache-2.0
// Another account that may write into the destination directory swaps the
// staging directory for a symbolic link to a directory of its own that holds
// a "keyset.p15", at each step from the directory's creation to its removal.
// The run either publishes its own verified keyset or fails with its phase's
// label; nothing of the other account's is linked, changed or removed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "conversion.h"

namespace test {
namespace {

constexpr uid_t kOtherUser = 65534;
const std::string kTheirKeyset = "their keyset\n";
const std::string kTheirOutput = "their output\n";
// Not a call of the preload library's: the swap is made while the keyset is
// read back.
const std::string kReadBack = "during the read-back";

class SwappedStagingTest : public ConversionTest {
 protected:
  std::string shared = dir.file("shared");
  std::string theirs = dir.file("shared/theirs/keyset.p15");
  struct stat their_status = {};

  void SetUp() override {
    ConversionTest::SetUp();
    // A directory that everyone may write into, and in it the other account's
    // own directory and file.
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("shared/theirs").c_str(), 0755), 0);
    write_file(theirs, kTheirKeyset, 0644);
    ASSERT_EQ(chown(dir.file("shared/theirs").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(stat(theirs.c_str(), &their_status), 0);
  }

  // as_other_account runs |act| with the staging directory's name in a child
  // that works in the shared directory as the other account. It reports
  // whether there was a staging directory and |act| succeeded.
  bool as_other_account(const std::function<bool(const char *staging)> &act) {
    std::vector<std::string> names;
    ScratchDir::list(shared, &names);
    std::string staging;
    for (const std::string &name : names) {
      if (is_staging_name(name)) {
        staging = name;
      }
    }
    if (staging.empty()) {
      return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(shared.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 ||
          setuid(kOtherUser) != 0 || !act(staging.c_str())) {
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // swap renames the staging directory to "moved" and puts a symbolic link to
  // "theirs" in its place, as the other account; with |take_output| it then
  // tries to create the output name as a file of its own. It reports whether
  // the swap was made.
  bool swap(bool take_output) {
    return as_other_account([&](const char *staging) {
      if (rename(staging, "moved") != 0 || symlink("theirs", staging) != 0) {
        return false;
      }
      if (take_output) {
        int fd = open("out.p15", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 &&
            (write(fd, kTheirOutput.data(), kTheirOutput.size()) < 0 || close(fd) != 0)) {
          return false;
        }
      }
      return true;
    });
  }

  // run_with_swap runs a conversion into "shared/out.p15" that is held at
  // |hold| while swap(|take_output|) is made; |*swapped| tells whether it was.
  RunResult run_with_swap(const std::string &hold, bool take_output, std::atomic<bool> *swapped) {
    return run_held(
        hold, [&] { return swap(take_output); }, swapped);
  }

  // run_held runs a conversion into "shared/out.p15" that is held at |hold|
  // while |act| runs; |*acted| tells whether it succeeded.
  RunResult run_held(const std::string &hold, const std::function<bool()> &act,
                     std::atomic<bool> *acted) {
    std::string release = dir.file("release");
    unlink(release.c_str());
    bool read_back = hold == kReadBack;
    // Slow derivations keep the read-back going while the swap is made.
    pbkdf2_iterations = read_back ? "1000000" : "1000";
    RunRequest request = conversion_request(args("shared/out.p15"));
    // The read-back is watched for in libcl's log alone; every other step is
    // held by the preload library.
    if (!read_back) {
      request.trace = log_path();
    }
    request.env.push_back("KARNOVELT_HOLD=" + hold);
    request.env.push_back("KARNOVELT_HOLD_RELEASE=" + release);
    request.alongside = [&](pid_t pid) {
      std::string name = hold.substr(0, hold.find(':'));
      if (read_back ? wait_for_line("cryptKeysetOpen 0", 2, pid)
                    : wait_for_line("hold " + name, 1, pid)) {
        *acted = act();
      }
      write_file(release, "");
    };
    return run(request);
  }

  // expect_theirs_unchanged: their file is as it was, under its one name.
  void expect_theirs_unchanged() {
    struct stat status;
    ASSERT_EQ(lstat(theirs.c_str(), &status), 0);
    EXPECT_EQ(read_file(theirs), kTheirKeyset);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_nlink, 1u);
    EXPECT_EQ(status.st_uid, kOtherUser);
  }

  // expect_left checks the names that are left: their link, our directory
  // where they moved it, and the output name when it is ours (|published|)
  // or theirs (|take_output|).
  void expect_left(bool published, bool take_output) {
    std::vector<std::string> names;
    ScratchDir::list(shared, &names);
    std::vector<std::string> expected = {"moved", "theirs"};
    if (published || take_output) {
      expected.insert(expected.begin() + 1, "out.p15");
    }
    ASSERT_EQ(names.size(), expected.size() + 1);
    EXPECT_TRUE(is_staging_name(names[0])) << names[0];
    char target[16] = {};
    EXPECT_EQ(readlink(dir.file("shared/" + names[0]).c_str(), target, sizeof(target) - 1), 6);
    EXPECT_STREQ(target, "theirs");
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()), expected);
    std::vector<std::string> moved;
    ScratchDir::list(dir.file("shared/moved"), &moved);
    EXPECT_EQ(moved, std::vector<std::string>{}) << "nothing of ours is left in it";
  }

  // expect_output checks the output name: our verified keyset when
  // |published|, else their file when they took the name first.
  void expect_output(bool published, bool take_output) {
    std::string out = dir.file("shared/out.p15");
    if (published) {
      struct stat status;
      ASSERT_EQ(lstat(out.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(status.st_nlink, 1u);
      EXPECT_NE(status.st_ino, their_status.st_ino);
      EXPECT_EQ(reopen(out, "Test key", password), 0);
    } else if (take_output) {
      EXPECT_EQ(read_file(out), kTheirOutput);
    }
  }

  // remove_all_but_theirs empties the shared directory for the next run.
  void remove_all_but_theirs() {
    std::vector<std::string> names;
    ScratchDir::list(shared, &names);
    for (const std::string &name : names) {
      if (name != "theirs") {
        std::string path = dir.file("shared/" + name);
        EXPECT_EQ(remove(path.c_str()), 0) << name;
      }
    }
  }
};

TEST_F(SwappedStagingTest, AtEachStep) {
  const std::string kStaging = failure_line(label::kStaging);
  const std::string kPublish = failure_line(label::kPublish);
  struct {
    std::string hold;  // the call before which the swap is made
    std::string err;   // without, then with the output name taken
    std::string err_taken;
  } cases[] = {
      // Before the directory is pinned: it cannot be opened.
      {"openat:2", kStaging, kStaging},
      // After: the run goes on in its own directory, wherever that is now.
      {"fstatfs", "", kPublish},
      {"fstatat:2", "", kPublish},
      {"fchmodat", "", kPublish},
      {kReadBack, "", kPublish},
      {"openat:4", "", kPublish},
      {"linkat", "", kPublish},
      {"fsync:2", "", ""},
      {"unlinkat:1", "", ""},
      {"fstatat:3", "", ""},
      {"unlinkat:2", "", ""},
  };
  for (const auto &c : cases) {
    for (bool take_output : {false, true}) {
      SCOPED_TRACE(c.hold + (take_output ? ", output name taken" : ""));
      std::atomic<bool> swapped = false;
      RunResult result = run_with_swap(c.hold, take_output, &swapped);
      EXPECT_TRUE(swapped);

      const std::string &err = take_output ? c.err_taken : c.err;
      EXPECT_EQ(result.err, err);
      EXPECT_EQ(result.exit_status, err.empty() ? 0 : 2);
      EXPECT_EQ(result.out, err.empty() ? kSuccessLine : "");

      ASSERT_NO_FATAL_FAILURE(expect_theirs_unchanged());
      ASSERT_NO_FATAL_FAILURE(expect_left(err.empty(), take_output));
      ASSERT_NO_FATAL_FAILURE(expect_output(err.empty(), take_output));
      remove_all_but_theirs();
    }
  }
}

// Before the directory is pinned, the other account renames it away and puts
// under its name something that passes part of the checks: a link to an
// empty owner-only directory of the running user (only the refusal to follow
// a link stops it), an owner-only directory of its own (the owner check), or
// the directory that a crashed run left there, with its keyset inside (the
// run's owner and mode: only its contents tell). Each fails the run with the
// staging label and is left as it was.
TEST_F(SwappedStagingTest, WhatIsPutUnderTheNameBeforeThePinIsRefused) {
  ASSERT_EQ(mkdir(dir.file("shared/ours").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("shared/crashed").c_str(), 0700), 0);
  const std::string kCrashedKeyset = "a keyset of a crashed run\n";
  write_file(dir.file("shared/crashed/keyset.p15"), kCrashedKeyset, 0600);
  struct Case {
    const char *name;
    std::function<bool(const char *staging)> put;
    std::string kept;  // what stands under the staging name afterwards
  };
  const Case cases[] = {
      {"a link to a directory of the running user",
       [](const char *staging) { return symlink("ours", staging) == 0; }, "ours"},
      {"a directory of the other account",
       [](const char *staging) { return mkdir(staging, 0700) == 0; }, ""},
      {"a directory that a crashed run left",
       [](const char *staging) { return rename("crashed", staging) == 0; }, "crashed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> put = false;
    RunResult result = run_held(
        "openat:2",
        [&] {
          return as_other_account(
              [&](const char *staging) { return rename(staging, "moved") == 0 && c.put(staging); });
        },
        &put);
    EXPECT_TRUE(put);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(label::kStaging));

    std::vector<std::string> names;
    ScratchDir::list(shared, &names);
    ASSERT_GE(names.size(), 1u);
    std::string staging = dir.file("shared/" + names[0]);
    ASSERT_TRUE(is_staging_name(names[0])) << names[0];
    struct stat status;
    ASSERT_EQ(lstat(staging.c_str(), &status), 0);
    std::vector<std::string> inside;
    ScratchDir::list(staging, &inside);
    if (c.kept == "ours") {
      EXPECT_TRUE(S_ISLNK(status.st_mode));
      EXPECT_EQ(std::filesystem::read_symlink(staging), "ours");
      ScratchDir::list(dir.file("shared/ours"), &inside);
      EXPECT_EQ(inside, std::vector<std::string>{}) << "nothing made in our directory";
    } else if (c.kept == "crashed") {
      EXPECT_EQ(status.st_uid, 0u);
      EXPECT_EQ(inside, std::vector<std::string>{"keyset.p15"});
      EXPECT_EQ(read_file(staging + "/keyset.p15"), kCrashedKeyset);
    } else {
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_uid, kOtherUser);
      EXPECT_EQ(status.st_mode & 07777, 0700u);
      EXPECT_EQ(inside, std::vector<std::string>{}) << "nothing made in their directory";
    }
    // The run's own directory, moved away before it was pinned, is left alone.
    std::vector<std::string> moved;
    ScratchDir::list(dir.file("shared/moved"), &moved);
    EXPECT_EQ(moved, std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir.file("shared/out.p15"))) << "nothing published";
    // Each row starts afresh, whatever the last one left.
    std::filesystem::remove_all(staging);
    std::filesystem::remove_all(dir.file("shared/moved"));
    std::filesystem::remove(dir.file("shared/out.p15"));
  }
}

}  // namespace
}  // namespace test

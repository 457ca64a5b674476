// SPDX-License-Identifier: Apache-2.0
// The toolkit reaches the keyset file by a path through /proc/self/fd. That
// path is handed over only when /proc is the kernel's procfs and the path
// leads to the pinned staging directory. Each run here has a /proc of its
// own, in a mount namespace of its own: a plain directory that looks like
// procfs, or the real one with the process's fd directory covered. Whatever
// its entries lead to, the run fails with the staging label and nothing is
// made there.
#include <ctype.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "conversion.h"

namespace test {
namespace {

namespace fs = std::filesystem;

constexpr int kDescriptors = 64;

class ProcTest : public ConversionTest {
 protected:
  std::string others = dir.file("others");   // a directory that every account may write
  std::string real = dir.file("real-proc");  // the real procfs, mounted here in the run
  std::string fake = dir.file("fake-proc");  // the run's /proc, or its fd directory

  void SetUp() override {
    ConversionTest::SetUp();
    ASSERT_EQ(mkdir(others.c_str(), 0777), 0);
    ASSERT_EQ(chmod(others.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(fake.c_str(), 0700), 0);
  }

  // fill_descriptors makes |directory| hold an entry for each descriptor
  // number, a link to |target| or, when that is empty, to the real entry.
  void fill_descriptors(const std::string &directory, const std::string &target) {
    fs::create_directories(directory);
    for (int n = 0; n < kDescriptors; n++) {
      std::string to = target.empty() ? real + "/self/fd/" + std::to_string(n) : target;
      fs::create_symlink(to, directory + "/" + std::to_string(n));
    }
  }

  // make_plain_proc makes |fake| a plain directory that looks like procfs:
  // every entry a link to the real one, except self/fd, whose entries lead
  // to |target|.
  void make_plain_proc(const std::string &target) {
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      // The processes' own directories are left out; self is made below,
      // and the run's own directory as it starts.
      if (name != "self" && name != "thread-self" &&
          !isdigit(static_cast<unsigned char>(name[0]))) {
        fs::create_symlink(real + "/" + name, fake + "/" + name);
      }
    }
    fs::create_directory(fake + "/self");
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc/self")) {
      std::string name = entry.path().filename();
      if (name != "fd") {
        fs::create_symlink(real + "/self/" + name, fake + "/self/" + name);
      }
    }
    fill_descriptors(fake + "/self/fd", target);
  }

  // run_with_proc runs a conversion whose /proc is |fake| or, with
  // |cover_fd|, whose own /proc/self/fd is covered by |fake|.
  RunResult run_with_proc(bool cover_fd) {
    RunRequest request = conversion_request(args());
    std::string real_path = real;
    std::string fake_path = fake;
    request.in_child = [cover_fd, real_path, fake_path] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
      }
      if (cover_fd) {
        // The process keeps its number across the exec.
        return mount(fake_path.c_str(), "/proc/self/fd", nullptr, MS_BIND, nullptr) == 0;
      }
      // The process's own directory too, which LeakSanitizer reads at exit.
      char own[64];
      char own_target[4200];
      snprintf(own, sizeof(own), "/proc/%d", static_cast<int>(getpid()));
      snprintf(own_target, sizeof(own_target), "%s%s", real_path.c_str(), own + 5);
      return mount("/proc", real_path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
             mount(fake_path.c_str(), "/proc", nullptr, MS_BIND, nullptr) == 0 &&
             symlink(own_target, own) == 0;
    };
    return run(request);
  }

  void expect_refused(const RunResult &result) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(label::kStaging));
    std::vector<std::string> made;
    ScratchDir::list(others, &made);
    EXPECT_EQ(made, std::vector<std::string>{}) << "nothing made where the links lead";
    EXPECT_EQ(outputs(), (std::vector<std::string>{"fake-proc", "others", "real-proc"}));
  }
};

TEST_F(ProcTest, APlainDirectoryLeadingElsewhere) {
  make_plain_proc(others);
  expect_refused(run_with_proc(false));
}

// Even entries that lead where the real ones do are not trusted: only procfs
// says what a descriptor is.
TEST_F(ProcTest, APlainDirectoryLeadingToTheRealEntries) {
  make_plain_proc("");
  expect_refused(run_with_proc(false));
}

TEST_F(ProcTest, TheRealProcWithItsDescriptorsCovered) {
  fill_descriptors(fake, others);
  expect_refused(run_with_proc(true));
}

}  // namespace
}  // namespace test

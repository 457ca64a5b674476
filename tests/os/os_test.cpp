// SPDX-License-Identifier: Apache-2.0
// The shared process and file services, on small trees made in a scratch
// directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "os/files.h"
#include "os/hardening.h"
#include "os/process.h"
#include "os/text.h"
#include "signals.h"

namespace {

namespace fs = std::filesystem;

class ScratchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/karnovelt-os-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    root_ = path;
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string make_dir(const std::string &name, mode_t mode, uid_t owner = 0) {
    std::string path = root_ + "/" + name;
    EXPECT_EQ(mkdir(path.c_str(), mode), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  }
  std::string make_file(const std::string &name, mode_t mode, uid_t owner = 0) {
    std::string path = root_ + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  }

  std::string root_;
};

TEST_F(ScratchTree, SafePathRefusesWhatAnotherAccountCanChange) {
  make_dir("safe", 0755);
  make_file("safe/file", 0600);
  make_dir("group_writable", 0775);
  make_file("group_writable/file", 0600);
  make_dir("foreign", 0755, 65534);
  make_file("foreign/file", 0600);
  make_dir("sticky", 01777);
  make_file("sticky/file", 0600);
  // The sticky bit protects a directory's names; on a file it changes nothing.
  make_file("safe/sticky-file", 01777);
  make_file("safe/sticky-group-writable", 01620);
  make_dir("safe/inner", 0700);
  make_file("safe/inner/writable", 0602);
  make_file("safe/inner/foreign", 0600, 65534);
  ASSERT_EQ(symlink((root_ + "/foreign").c_str(), (root_ + "/safe/link").c_str()), 0);

  struct Case {
    const char *path;
    int expected;
    const char *in_message;  // the component and rule named on refusal
  };
  const Case cases[] = {
      {"safe/file", 1, ""},
      {"safe/inner", 1, ""},
      {"sticky/file", 1, ""},
      {"group_writable/file", 0, "group_writable: refused: mode 0775"},
      {"foreign/file", 0, "foreign: refused: owned by uid 65534"},
      {"safe/inner/writable", 0, "writable: refused: mode 0602"},
      {"safe/sticky-file", 0, "safe/sticky-file: refused: mode 1777"},
      {"safe/sticky-group-writable", 0, "safe/sticky-group-writable: refused: mode 1620"},
      {"safe/inner/foreign", 0, "safe/inner/foreign: refused: owned by uid 65534"},
      {"safe/link/file", 0, "/foreign: refused: owned by uid 65534"},
      {"safe/missing", 0, "cannot be resolved"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char err[512] = "";
    EXPECT_EQ(safe_path((root_ + "/" + c.path).c_str(), 0, err, sizeof(err)), c.expected);
    EXPECT_NE(std::string(err).find(c.in_message), std::string::npos) << err;
  }
}

// What may stand in a line as it is: UTF-8 without control characters; and
// how anything else is shown.
TEST(Text, PrintableIsUTF8WithoutControlsAndEverythingElseIsEscaped) {
  struct Case {
    std::string text;
    bool printable;
    std::string shown;
  };
  const Case cases[] = {
      {"", true, ""},
      {"www.example.org", true, "www.example.org"},
      {"a b~", true, "a b~"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9"},            // U+00E9
      {"\xe2\x82\xac", true, "\xe2\x82\xac"},          // U+20AC
      {"\xf0\x9f\x94\x91", true, "\xf0\x9f\x94\x91"},  // U+1F511
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xc2\xa0", true, "\xc2\xa0"},                  // U+00A0, past the C1 controls
      {"w\nOK", false, "w\\x0aOK"},
      {"\r\t", false, "\\x0d\\x09"},
      {std::string("a\0b", 3), false, "a\\x00b"},
      {"\x7f", false, "\\x7f"},
      {"\x1b[2J", false, "\\x1b[2J"},
      {"\xc2\x85", false, "\\xc2\\x85"},                    // U+0085, a C1 control
      {"\xc2\x9f", false, "\\xc2\\x9f"},                    // U+009F
      {"caf\xe9", false, "caf\\xe9"},                       // Latin-1
      {"\xc0\xaf", false, "\\xc0\\xaf"},                    // an overlong '/'
      {"\xe0\x80\xaf", false, "\\xe0\\x80\\xaf"},           // overlong, three bytes
      {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", false, "\\xf8\\x88\\x80\\x80\\x80"},
      {"\x80", false, "\\x80"},                             // a continuation alone
      {"\xe2\x82", false, "\\xe2\\x82"},                    // cut short at the end
      {"\xe2\x82z\xc3\xa9", false, "\\xe2\\x82z\xc3\xa9"},  // what follows stays whole
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(printable_utf8(c.text), c.printable);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

TEST_F(ScratchTree, SafePathAcceptsTheRunningUsersOwnFiles) {
  make_dir("theirs", 0755, 65534);
  make_file("theirs/file", 0600, 65534);
  char err[512] = "";
  EXPECT_EQ(safe_path((root_ + "/theirs/file").c_str(), 65534, err, sizeof(err)), 1) << err;
}

TEST_F(ScratchTree, OpenRegularNeitherFollowsNorWaits) {
  make_file("file", 0600);
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  make_dir("dir", 0700);
  ASSERT_EQ(symlink((root_ + "/file").c_str(), (root_ + "/link").c_str()), 0);

  struct Case {
    const char *name;
    int expected_errno;  // 0: opens
  };
  const Case cases[] = {
      {"file", 0}, {"fifo", EINVAL}, {"dir", EINVAL}, {"link", ELOOP}, {"missing", ENOENT}};
  int dir_fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct stat status = {};
    errno = 0;
    int fd = open_regular(dir_fd, c.name, O_RDONLY, &status);
    if (c.expected_errno == 0) {
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.expected_errno);
    }
  }
  close(dir_fd);
}

TEST(RandomName, PrefixAndHexDigitsOrRefusal) {
  char name[44];
  ASSERT_EQ(random_name(".karnovelt-", 16, name, sizeof(name)), 1);
  std::string text = name;
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(text.substr(0, 11), ".karnovelt-");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 11), std::string::npos);
  char other[44];
  ASSERT_EQ(random_name(".karnovelt-", 16, other, sizeof(other)), 1);
  EXPECT_NE(text, other);
  // One byte short of the terminator.
  EXPECT_EQ(random_name(".karnovelt-", 16, name, 43), 0);
}

TEST(ExecutableDirectory, TheTestsOwnDirectoryOrNothingWhenCut) {
  char directory[4096];
  ASSERT_EQ(executable_directory(directory, sizeof(directory)), 1);
  std::string expected = fs::canonical("/proc/self/exe").parent_path().string() + "/";
  EXPECT_EQ(directory, expected);
  // A link that fills the buffer may be cut.
  EXPECT_EQ(executable_directory(directory, expected.size()), 0);
}

// The room is what the limit leaves below the caller: the whole limit less
// the test's own frames and the program's arguments, a few KiB at most, and
// no figure without a limit.
TEST(StackRoom, TheLimitLessWhatIsInUse) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  for (rlim_t limit : {rlim_t{1} << 20, RLIM_INFINITY}) {
    if (saved.rlim_max != RLIM_INFINITY && limit > saved.rlim_max) {
      continue;
    }
    struct rlimit lowered = {limit, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &lowered), 0);
    size_t room = 0;
    EXPECT_EQ(stack_room(&room), 1);
    if (limit == RLIM_INFINITY) {
      EXPECT_EQ(room, SIZE_MAX);
    } else {
      EXPECT_LT(room, limit);
      EXPECT_GT(room, limit - rlim_t{256} * 1024);
    }
  }
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
}

TEST(HeldSignals, EveryTerminatingSignalWaitsUntilRestored) {
  sigset_t before, previous, during;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_EQ(hold_signals(&previous), 1);
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &during), 0);
  for (int sig : test::terminating_signals(true)) {
    EXPECT_EQ(sigismember(&during, sig), 1) << test::signal_name(sig);
  }
  // Job control and the signals ignored by default pass.
  for (int sig : test::kPassingSignals) {
    EXPECT_EQ(sigismember(&during, sig), sigismember(&before, sig)) << test::signal_name(sig);
  }
  ASSERT_EQ(restore_signals(&previous), 1);
  sigset_t after;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &after), 0);
  for (int sig = 1; sig <= SIGRTMAX; sig++) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  }
}

// What the set-up saw when it ran, as hardened_view reports it.
char set_up_view[3] = "";

// look_and_succeed and look_and_fail are set-ups that note whether the
// process could still be dumped (D: no longer) and whether SIGPIPE was
// already ignored (P: yes).
int look() {
  set_up_view[0] = prctl(PR_GET_DUMPABLE) == 0 ? 'D' : '-';
  struct sigaction action;
  sigaction(SIGPIPE, nullptr, &action);
  set_up_view[1] = action.sa_handler == SIG_IGN ? 'P' : '-';
  return 1;
}
int look_and_succeed() { return look(); }
int look_and_fail() { return look() - 1; }

// hardened_view hardens a child with |hardening|, with its standard
// descriptors closed first when |close_standard|, and returns what the child
// then reports, one letter a property in a fixed order, so that a failure
// shows every property at once:
//   c: core limit 0; d: not dumpable; p, x: SIGPIPE, SIGXFSZ ignored;
//   u: umask 077; 0, 1, 2: that descriptor is /dev/null; '-' for each that
//   does not hold; then '/' and what the set-up saw, and "ok" or "failed".
std::string hardened_view(const Hardening &hardening, bool close_standard) {
  int report[2];
  EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Above the three, so that they can be closed.
    int out = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
    umask(022);
    // The three are closed, or a pipe's ends, which no hardening replaces.
    int standard[2] = {-1, -1};
    if (close_standard) {
      close(0);
      close(1);
      close(2);
    } else if (pipe(standard) != 0 || dup2(standard[0], 0) != 0 || dup2(standard[1], 1) != 1 ||
               dup2(standard[1], 2) != 2) {
      _exit(1);
    }
    int hardened = harden_process(hardening);
    std::string view;
    struct rlimit core;
    bool no_core = getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    view += no_core ? 'c' : '-';
    view += prctl(PR_GET_DUMPABLE) == 0 ? 'd' : '-';
    for (int sig : {SIGPIPE, SIGXFSZ}) {
      struct sigaction action;
      sigaction(sig, nullptr, &action);
      view += action.sa_handler == SIG_IGN ? (sig == SIGPIPE ? 'p' : 'x') : '-';
    }
    view += umask(0) == 077 ? 'u' : '-';
    struct stat null_status;
    stat("/dev/null", &null_status);
    for (int fd = 0; fd < 3; fd++) {
      struct stat status;
      bool is_null = fstat(fd, &status) == 0 && S_ISCHR(status.st_mode) &&
                     status.st_rdev == null_status.st_rdev;
      view += is_null ? static_cast<char>('0' + fd) : '-';
    }
    view += std::string("/") + set_up_view + (hardened == 1 ? " ok" : " failed");
    (void)!write(out, view.data(), view.size());
    _exit(0);
  }
  close(report[1]);
  std::string view;
  char buffer[64];
  ssize_t n = 0;
  while ((n = read(report[0], buffer, sizeof(buffer))) > 0) {
    view.append(buffer, static_cast<size_t>(n));
  }
  close(report[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return view;
}

TEST(Hardening, EveryStepInItsOrder) {
  Hardening plain;
  Hardening without_descriptors;
  without_descriptors.standard_descriptors = false;
  Hardening with_set_up;
  with_set_up.first_set_up = look_and_succeed;
  Hardening failing_set_up;
  failing_set_up.first_set_up = look_and_fail;
  struct {
    const char *what;
    const Hardening &hardening;
    bool close_standard;
    const char *view;
  } cases[] = {
      {"standard descriptors closed", plain, true, "cdpxu012/ ok"},
      {"standard descriptors open", plain, false, "cdpxu---/ ok"},
      {"closed ones kept closed", without_descriptors, true, "cdpxu---/ ok"},
      // The set-up runs once the process cannot be dumped, before the signals.
      {"a set-up", with_set_up, true, "cdpxu012/D- ok"},
      // A failed set-up stops the hardening there.
      {"a failed set-up", failing_set_up, true, "cd------/D- failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hardened_view(c.hardening, c.close_standard), c.view);
  }
}

}  // namespace

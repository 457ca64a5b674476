// SPDX-License-Identifier: Apache-2.0
#include "run.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace test {

namespace {

std::vector<std::string> &forbidden() {
  static std::vector<std::string> bytes;
  return bytes;
}

void check_forbidden(const RunResult &result) {
  for (const std::string &secret : forbidden()) {
    EXPECT_EQ(result.out.find(secret), std::string::npos) << "secret bytes on standard output";
    EXPECT_EQ(result.err.find(secret), std::string::npos) << "secret bytes on standard error";
  }
}

bool is_one_of(const std::string &line, const std::set<std::string> &events) {
  return events.count(line) != 0 || events.count(line.substr(0, line.find(' '))) != 0;
}

void drain(int out_fd, int err_fd, std::string *out, std::string *err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string *sinks[2] = {out, err};
  int open_count = 2;
  char chunk[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
}

}  // namespace

std::string karnovelt_binary() { return KARNOVELT_BINARY; }

std::string failure_line(const std::string &label) {
  return "karnovelt: failed during " + label + "; no private data is printed.\n";
}

void forbid_in_output(const std::string &bytes) {
  if (!bytes.empty() &&
      std::find(forbidden().begin(), forbidden().end(), bytes) == forbidden().end()) {
    forbidden().push_back(bytes);
  }
}

namespace {

// pointers_to returns the null-terminated list of |strings|' characters, for
// execve; |strings| must outlive it.
std::vector<char *> pointers_to(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string &s : strings) {
    pointers.push_back(s.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// preload_of returns the library the run's program gets preloaded, or "".
std::string preload_of(const RunRequest &request) {
  std::string preload =
      !request.trace.empty() || !request.fault.empty() ? KARNOVELT_FAULT_PRELOAD : "";
  if (!request.other_preload.empty()) {
    if (!preload.empty()) {
      throw std::runtime_error("a run has one preload library");
    }
    preload = request.other_preload;
  }
  return preload;
}

// environment_of returns the whole environment of the run's program.
std::vector<std::string> environment_of(const RunRequest &request, const std::string &preload) {
  std::vector<std::string> env_strings;
  for (const char *name : {"UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char *value = getenv(name)) {
      env_strings.push_back(std::string(name) + "=" + value);
    }
  }
  // A sanitized program under the preload library would refuse to start
  // with its runtime second in line.
  const char *asan_options = getenv("ASAN_OPTIONS");
  env_strings.push_back(std::string("ASAN_OPTIONS=") +
                        (asan_options != nullptr ? asan_options : "") +
                        (!preload.empty() ? ":verify_asan_link_order=0" : ""));
  env_strings.insert(env_strings.end(), request.env.begin(), request.env.end());
  if (!preload.empty()) {
    env_strings.push_back("LD_PRELOAD=" + preload);
  }
  if (!request.trace.empty()) {
    env_strings.push_back("KARNOVELT_FAULT_TRACE=" + request.trace);
  }
  if (!request.fault.empty()) {
    env_strings.push_back("KARNOVELT_FAULT=" + request.fault);
  }
  return env_strings;
}

// set_limits gives the child the resource limits of |request|.
void set_limits(const RunRequest &request) {
  if (request.file_size_limit >= 0) {
    // A write past the limit then fails with EFBIG instead of killing,
    // unless the test wants the signal.
    if (!request.file_size_signal) {
      signal(SIGXFSZ, SIG_IGN);
    }
    struct rlimit limit = {static_cast<rlim_t>(request.file_size_limit),
                           static_cast<rlim_t>(request.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (request.address_space_limit >= 0) {
    struct rlimit limit = {static_cast<rlim_t>(request.address_space_limit),
                           static_cast<rlim_t>(request.address_space_limit)};
    setrlimit(RLIMIT_AS, &limit);
  }
  for (const ResourceLimit &limit : request.limits) {
    struct rlimit value = {limit.soft, limit.hard};
    setrlimit(limit.resource, &value);
  }
}

// exec_child sets up the forked child's descriptors, umask, signals and limits
// and executes |program|; it does not return.
[[noreturn]] void exec_child(const RunRequest &request, const std::string &program,
                             char *const *argv, char *const *envp, int out_fd, int err_fd) {
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // A pipe whose reading end is already closed.
  int broken[2];
  if (pipe2(broken, O_CLOEXEC) == 0) {
    close(broken[0]);
    if (request.closed_out) {
      dup2(broken[1], 1);
    }
    if (request.closed_err) {
      dup2(broken[1], 2);
    }
  }
  int null_fd = open("/dev/null", O_RDONLY);
  dup2(null_fd, 0);
  umask(request.umask_value);
  signal(SIGPIPE, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  set_limits(request);
  if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0) {
    _exit(127);
  }
  if (request.in_child && !request.in_child()) {
    _exit(127);
  }
  execve(program.c_str(), argv, envp);
  _exit(127);
}

}  // namespace

RunResult run(const RunRequest &request) {
  std::string program = request.program.empty() ? karnovelt_binary() : request.program;
  std::vector<std::string> argv_strings = {request.argv0};
  argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
  std::vector<char *> argv =
      request.no_argv0 ? std::vector<char *>{nullptr} : pointers_to(argv_strings);
  std::vector<std::string> env_strings = environment_of(request, preload_of(request));
  std::vector<char *> envp = pointers_to(env_strings);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    exec_child(request, program, argv.data(), envp.data(), out_pipe[1], err_pipe[1]);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::thread beside;
  if (request.alongside) {
    beside = std::thread(request.alongside, pid);
  }
  RunResult result;
  drain(out_pipe[0], err_pipe[0], &result.out, &result.err);
  if (beside.joinable()) {
    beside.join();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  check_forbidden(result);
  return result;
}

RunResult run_karnovelt(const std::vector<std::string> &args, const std::string &cwd) {
  RunRequest request;
  request.args = args;
  request.cwd = cwd;
  return run(request);
}

ScratchDir::ScratchDir() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/karnovelt-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  nftw(
      path_.c_str(),
      [](const char *path, const struct stat *, int, struct FTW *) {
        // Tests take permission bits away; give them back so that removal works.
        chmod(path, 0700);
        // An entry that cannot be removed does not stop the walk.
        remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  list(path_, &names);
  return names;
}

void ScratchDir::list(const std::string &path, std::vector<std::string> *names) {
  names->clear();
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    return;
  }
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names->push_back(name);
    }
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + path);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || close(fd) != 0) {
    throw std::runtime_error("cannot finish " + path);
  }
}

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  if (access(path.c_str(), R_OK) != 0) {
    return lines;
  }
  std::istringstream content(read_file(path));
  for (std::string line; std::getline(content, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> trace_of(const std::vector<std::string> &trace,
                                  const std::set<std::string> &events) {
  std::vector<std::string> out;
  std::copy_if(trace.begin(), trace.end(), std::back_inserter(out),
               [&](const std::string &line) { return is_one_of(line, events); });
  return out;
}

std::vector<std::string> trace_without(const std::vector<std::string> &trace,
                                       const std::set<std::string> &events) {
  std::vector<std::string> out;
  std::copy_if(trace.begin(), trace.end(), std::back_inserter(out),
               [&](const std::string &line) { return !is_one_of(line, events); });
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace test

// SPDX-License-Identifier: Apache-2.0
// Running a built program in a scratch directory, capturing what it writes.
#ifndef KARNOVELT_TESTS_SUPPORT_RUN_H
#define KARNOVELT_TESTS_SUPPORT_RUN_H

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test {

struct RunResult {
  int exit_status = -1;  // -1 when the process ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// One resource limit of a run, set in the child before the program starts.
struct ResourceLimit {
  int resource;  // RLIMIT_*
  rlim_t soft;
  rlim_t hard;
};

struct RunRequest {
  std::string program;            // empty: the karnovelt binary
  std::vector<std::string> args;  // after argv[0], which is "karnovelt"
  std::string cwd;                // empty: the test's own working directory
  std::vector<std::string> env;   // NAME=VALUE; sanitizer settings pass through
  // With either of these the run has the tests' preload library in front:
  // |trace| names the file it logs the calls it watches to (KARNOVELT_FAULT_TRACE),
  // |fault| the call it makes fail, "name[:n]" (KARNOVELT_FAULT).
  std::string trace;
  std::string fault;
  // Another library to preload instead of the tests' own, for tests that
  // stand in front of other calls; not to be combined with |trace| or |fault|.
  std::string other_preload;
  mode_t umask_value = 022;
  long file_size_limit = -1;      // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; -1: none
  bool file_size_signal = false;  // with file_size_limit: SIGXFSZ keeps its default action
  bool closed_out = false;        // standard output, or error, is a pipe without a reader
  bool closed_err = false;
  // Runs on a thread of its own while the program runs, with its process id;
  // the process is reaped only after it returns.
  std::function<void(pid_t)> alongside;
  long address_space_limit = -1;      // RLIMIT_AS in bytes; -1: none
  std::vector<ResourceLimit> limits;  // further limits
  // Runs in the forked child after its limits are set, just before the
  // program is executed; it may only make system calls, and returns false
  // to end the child with status 127 instead.
  std::function<bool()> in_child;
  std::string argv0 = "karnovelt";
  bool no_argv0 = false;  // run with an empty argument vector
};

RunResult run(const RunRequest &request);

// run_karnovelt runs the binary with |args| in |cwd|.
RunResult run_karnovelt(const std::vector<std::string> &args, const std::string &cwd = "");

// The failure line for |label|, as the program writes it.
std::string failure_line(const std::string &label);

// The path of the built program.
std::string karnovelt_binary();

// forbid_in_output registers bytes (a password, key material) that no run's
// standard output or standard error may contain; run() checks every run. The
// fixtures register the text of every private key they encode and its
// passphrase; tests register their passwords.
void forbid_in_output(const std::string &bytes);

// A directory of its own for one test, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // The names in the directory, sorted, without "." and "..".
  std::vector<std::string> entries() const;
  // list puts the names in |path| into |*names| in the same way.
  static void list(const std::string &path, std::vector<std::string> *names);

 private:
  std::string path_;
};

// write_file creates |path| afresh with exactly |mode| and |bytes|.
void write_file(const std::string &path, const std::string &bytes, mode_t mode = 0600);
std::string read_file(const std::string &path);
// read_lines returns the lines of |path| without their ends; none when the
// file does not exist.
std::vector<std::string> read_lines(const std::string &path);

// trace_of returns, in their order, the lines of a trace that are one of
// |events| or whose call, their first word, is one of them; trace_without
// returns the other lines. Tests compare the order of the events that matter
// to them, and leave the others to fall where they may.
std::vector<std::string> trace_of(const std::vector<std::string> &trace,
                                  const std::set<std::string> &events);
std::vector<std::string> trace_without(const std::vector<std::string> &trace,
                                       const std::set<std::string> &events);

}  // namespace test

#endif  // KARNOVELT_TESTS_SUPPORT_RUN_H

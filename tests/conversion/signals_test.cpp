// SPDX-License-Identifier: Apache-2.0
// Signals during a run: a termination signal waits until the clean-up has
// removed the staging directory, and a closed pipe or a file-size limit only
// makes a write fail.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "conversion.h"
#include "signals.h"

namespace test {
namespace {

// The signals that a run holds and that end it once released: all but the
// two the program ignores, and under a sanitizer all but those its runtime
// catches itself, which then ends the run with a status of its own.
std::vector<int> signals_that_end_a_run() {
#ifdef KARNOVELT_SANITIZED
  std::vector<int> numbers = terminating_signals(false);
#else
  std::vector<int> numbers = terminating_signals(true);
#endif
  std::erase_if(numbers, [](int number) { return number == SIGPIPE || number == SIGXFSZ; });
  return numbers;
}

TEST_F(ConversionTest, TerminationSignalsWaitForTheCleanUp) {
  // Slow derivations keep the write and the read-back going while the signal
  // arrives; the first open of the keyset begins the write, the second the
  // read-back.
  pbkdf2_iterations = "1000000";
  std::vector<std::pair<int, int>> signals_and_phases;
  for (int number : signals_that_end_a_run()) {
    signals_and_phases.insert(signals_and_phases.end(), {{number, 1}, {number, 2}});
  }
  for (const auto &[number, phase] : signals_and_phases) {
    SCOPED_TRACE(signal_name(number) + (phase == 1 ? ", writing" : ", reading back"));
    RunRequest request = conversion_request(args());
    std::atomic<bool> sent = false;
    request.alongside = [&, number = number, phase = phase](pid_t pid) {
      if (wait_for_line("cryptKeysetOpen 0", phase, pid)) {
        sent = kill(pid, number) == 0;
      }
    };
    RunResult result = run(request);
    ASSERT_TRUE(sent);
    // The run goes on to its end; the signal ends the process only once
    // nothing is left behind.
    EXPECT_EQ(result.signal, number);
    expect_published(result);
  }
}

// The CPU-time limit's signal, sent by the kernel itself once the process
// has used its second of CPU. The process spends most of it before the
// program starts, so that the second ends while the keyset's keys are
// derived, however fast the machine.
TEST_F(ConversionTest, TheCpuLimitWaitsForTheCleanUp) {
  pbkdf2_iterations = "10000000";
  RunRequest request = conversion_request(args());
  request.limits = {{RLIMIT_CPU, 1, 120}};
  request.in_child = [] {
    struct timespec used = {};
    while (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0 && used.tv_nsec < 600000000 &&
           used.tv_sec == 0) {
    }
    return true;
  };
  RunResult result = run(request);
  EXPECT_EQ(result.signal, SIGXCPU);
  expect_published(result);
}

// A success line that cannot be written changes nothing: the keyset is
// published and the status says so. A failure line that cannot be written
// still leaves nothing behind.
TEST_F(ConversionTest, ClosedPipes) {
  const std::string kCreation = failure_line(label::kCreation);
  struct {
    const char *name;
    bool closed_out;
    bool closed_err;
    const char *toolkit_fault;
  } cases[] = {
      {"success, output closed", true, false, ""},
      {"success, both closed", true, true, ""},
      {"failure, error closed", false, true, "cryptAddPublicKey"},
      {"failure, both closed", true, true, "cryptAddPublicKey"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool success = c.toolkit_fault[0] == '\0';
    env = success ? std::vector<std::string>{}
                  : std::vector<std::string>{std::string("LIBCL_TEST_FAIL=") + c.toolkit_fault};
    RunRequest request = conversion_request(args());
    request.closed_out = c.closed_out;
    request.closed_err = c.closed_err;
    RunResult result = run(request);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, success ? 0 : 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    if (success) {
      EXPECT_EQ(outputs(), std::vector<std::string>{"out.p15"});
      EXPECT_EQ(reopen(dir.file("out.p15"), "Test key", password), 0);
      unlink(dir.file("out.p15").c_str());
    } else {
      EXPECT_EQ(outputs(), std::vector<std::string>{});
      // The clean-up ran to its end.
      std::vector<std::string> lines = log();
      EXPECT_NE(std::find(lines.begin(), lines.end(), "cryptEnd 0"), lines.end());
    }
  }
}

// A write cut short by the file-size limit fails and leaves nothing, whether
// the caller ignored SIGXFSZ or left it at its default action, which would
// kill a process that did not ignore it itself.
TEST_F(ConversionTest, AWriteCutShortByTheFileSizeLimit) {
  for (bool default_action : {false, true}) {
    SCOPED_TRACE(default_action ? "SIGXFSZ at its default action" : "SIGXFSZ ignored");
    RunRequest request = conversion_request(args());
    request.file_size_limit = 1024;
    request.file_size_signal = default_action;
    RunResult result = run(request);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line(label::kCreation));
    EXPECT_EQ(outputs(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace test

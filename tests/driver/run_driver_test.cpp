// SPDX-License-Identifier: Apache-2.0
// The run driver seen from outside: hardening, the password phase, the final
// clean-up, observed through the tests' preload library.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "labels.h"
#include "run.h"

namespace {

namespace label = test::label;
using test::failure_line;

class Driver : public ::testing::Test {
 protected:
  test::ScratchDir dir;

  std::vector<std::string> args(const std::string &password_file,
                                const std::string &input_password_file = "") {
    std::vector<std::string> a = {"--key",           dir.file("missing.key"),
                                  "--cert",          dir.file("c.pem"),
                                  "--out",           dir.file("out.p15"),
                                  "--label",         "label",
                                  "--password-file", password_file};
    if (!input_password_file.empty()) {
      a.push_back("--input-password-file");
      a.push_back(input_password_file);
    }
    return a;
  }

  // Runs traced, with |fault| made to fail when given.
  test::RunResult run_traced(const std::vector<std::string> &a, const std::string &fault,
                             std::vector<std::string> *trace) {
    test::RunRequest request;
    request.args = a;
    request.cwd = dir.path();
    request.trace = dir.file("trace");
    request.fault = fault;
    unlink(request.trace.c_str());
    test::RunResult result = test::run(request);
    *trace = test::read_lines(request.trace);
    unlink(request.trace.c_str());
    return result;
  }
};

// The hardening calls, in their order: the core limit, no dumping, then
// libcrypto's allocator and its initialisation without configuration.
const std::vector<std::string> kHardening = {"setrlimit", "prctl", "CRYPTO_set_mem_functions",
                                             "OPENSSL_init_crypto"};
// Then SIGPIPE and SIGXFSZ are ignored, before the mask is set.
const std::vector<std::string> kIgnoredSignals = {"signal 13", "signal 25"};

TEST_F(Driver, HardeningFailureIsSilent) {
  for (size_t failing = 0; failing < kHardening.size(); failing++) {
    SCOPED_TRACE(kHardening[failing]);
    for (const std::vector<std::string> &a :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{}, args("p")}) {
      std::vector<std::string> trace;
      test::RunResult result = run_traced(a, kHardening[failing], &trace);
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
      // Nothing after the failed call: no mask, no file, no clean-up.
      std::vector<std::string> expected(kHardening.begin(),
                                        kHardening.begin() + static_cast<long>(failing) + 1);
      expected.push_back("fault " + kHardening[failing]);
      EXPECT_EQ(trace, expected);
    }
  }
}

TEST_F(Driver, HardensFirstAndCleansUpInOrder) {
  test::write_file(dir.file("pass"), "pw\n", 0600);
  std::vector<std::string> trace;
  test::RunResult result = run_traced(args(dir.file("pass")), "", &trace);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failure_line(label::kKey));
  ASSERT_GE(trace.size(), kHardening.size() + 1);
  std::vector<std::string> start = kHardening;
  start.insert(start.end(), kIgnoredSignals.begin(), kIgnoredSignals.end());
  start.push_back("umask 077");
  EXPECT_EQ(
      std::vector<std::string>(trace.begin(), trace.begin() + static_cast<long>(start.size())),
      start);
  // The final clean-up closes the trace: key, blob, then the three wipes over
  // the whole record and both password buffers. No library was loaded.
  std::vector<std::string> tail(trace.end() - 5, trace.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"EVP_PKEY_free", "CRYPTO_free", "OPENSSL_cleanse 4132",
                                            "OPENSSL_cleanse 257", "OPENSSL_cleanse 257"}));
}

TEST_F(Driver, HelpRunsNoCleanUp) {
  std::vector<std::string> trace;
  test::RunResult result = run_traced({"--help"}, "", &trace);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> expected = kHardening;
  expected.insert(expected.end(), kIgnoredSignals.begin(), kIgnoredSignals.end());
  expected.push_back("umask 077");
  // However the help text is written, nothing else follows it.
  EXPECT_EQ(test::trace_without(trace, {"puts", "fputs", "fwrite", "fflush"}), expected);
}

TEST_F(Driver, EveryFailureAfterHardeningCleansUp) {
  for (const std::vector<std::string> &a :
       {std::vector<std::string>{}, std::vector<std::string>{"--key"}, args("missing")}) {
    std::vector<std::string> trace;
    test::RunResult result = run_traced(a, "", &trace);
    EXPECT_EQ(result.exit_status, 2);
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(trace.back(), "OPENSSL_cleanse 257");
  }
}

TEST_F(Driver, PasswordFiles) {
  test::write_file(dir.file("good"), "pw\n", 0600);
  test::write_file(dir.file("open"), "pw\n", 0644);
  const std::string kRefused = failure_line(label::kPassword);
  const std::string kNext = failure_line(label::kKey);
  struct {
    const char *name;
    std::vector<std::string> args;
    std::string fault;
    std::string err;
  } cases[] = {
      {"good keyset password", args(dir.file("good")), "", kNext},
      {"same file for both", args(dir.file("good"), dir.file("good")), "", kNext},
      {"keyset password open to others", args(dir.file("open")), "", kRefused},
      {"bad passphrase file", args(dir.file("good"), dir.file("open")), "", kRefused},
      {"missing passphrase file", args(dir.file("good"), dir.file("none")), "", kRefused},
      {"empty passphrase path", args(dir.file("good"), ""), "", kNext},
      {"unreadable file", args(dir.file("good")), "open", kRefused},
      {"unreadable passphrase file", args(dir.file("good"), dir.file("good")), "open:2", kRefused},
      {"status fails", args(dir.file("good")), "fstat", kRefused},
      {"reads cannot be made to wait", args(dir.file("good")), "fcntl", kRefused},
      {"no stream", args(dir.file("good"), dir.file("good")), "fdopen:2", kRefused},
      {"read error", args(dir.file("good")), "fread", kRefused},
      {"stream reports an error", args(dir.file("good")), "ferror", kRefused},
      {"close result is ignored", args(dir.file("good")), "fclose", kNext},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> trace;
    test::RunResult result = run_traced(c.args, c.fault, &trace);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(Driver, KeysetPasswordIsReadFirst) {
  test::write_file(dir.file("open"), "pw\n", 0644);
  std::vector<std::string> trace;
  test::RunResult result = run_traced(args(dir.file("open"), dir.file("open")), "", &trace);
  EXPECT_EQ(result.err, failure_line(label::kPassword));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "open"), 1);
}

}  // namespace

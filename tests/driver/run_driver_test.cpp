// The run driver seen from outside: hardening, the password phase, the final
// clean-up, observed through the tests' preload library.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

namespace {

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

  // Runs with the preload library; |fault| as KARNOVELT_FAULT, and a trace.
  test::RunResult run_traced(const std::vector<std::string> &a, const std::string &fault,
                             std::vector<std::string> *trace) {
    test::RunRequest request;
    request.args = a;
    request.cwd = dir.path();
    request.preload = test::fault_preload_library();
    std::string trace_path = dir.file("trace");
    unlink(trace_path.c_str());
    request.env = {"KARNOVELT_FAULT_TRACE=" + trace_path};
    if (!fault.empty()) {
      request.env.push_back("KARNOVELT_FAULT=" + fault);
    }
    test::RunResult result = test::run(request);
    *trace = test::read_lines(trace_path);
    unlink(trace_path.c_str());
    return result;
  }
};

TEST_F(Driver, CoreLimitFailureIsSilent) {
  for (const std::vector<std::string> &a :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{}, args("p")}) {
    std::vector<std::string> trace;
    test::RunResult result = run_traced(a, "setrlimit", &trace);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // Nothing after the failed call: no mask, no file, no clean-up.
    EXPECT_EQ(trace, (std::vector<std::string>{"setrlimit", "fault setrlimit"}));
  }
}

TEST_F(Driver, HardensFirstAndCleansUpInOrder) {
  test::write_file(dir.file("pass"), "pw\n", 0600);
  std::vector<std::string> trace;
  test::RunResult result = run_traced(args(dir.file("pass")), "", &trace);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failure_line("private key input (RSA only)"));
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[0], "setrlimit");
  // SIGPIPE and SIGXFSZ are ignored before the mask is set.
  auto mask = std::find(trace.begin(), trace.end(), "umask 077");
  auto ignored = std::find(trace.begin(), mask, "signal 13");
  EXPECT_LT(ignored, mask);
  EXPECT_EQ(ignored + 1, std::find(trace.begin(), mask, "signal 25"));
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
  EXPECT_EQ(trace, (std::vector<std::string>{"setrlimit", "signal 13", "signal 25", "umask 077",
                                             "puts", "puts", "puts"}));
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
  const std::string kRefused = failure_line("protected password input");
  const std::string kNext = failure_line("private key input (RSA only)");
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
      {"unreadable file", args(dir.file("good")), "fopen", kRefused},
      {"unreadable passphrase file", args(dir.file("good"), dir.file("good")), "fopen:2", kRefused},
      {"status fails", args(dir.file("good")), "fstat", kRefused},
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
  EXPECT_EQ(result.err, failure_line("protected password input"));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "fopen"), 1);
}

}  // namespace

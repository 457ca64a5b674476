// SPDX-License-Identifier: Apache-2.0
// A scratch directory with the inputs of one conversion, and ways to run the
// whole program on them.
#ifndef KARNOVELT_TESTS_SUPPORT_CONVERSION_H
#define KARNOVELT_TESTS_SUPPORT_CONVERSION_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "labels.h"
#include "libcl_support.h"
#include "memory_image.h"
#include "run.h"

namespace test {

inline const std::string kSuccessLine =
    "Converted and reopened the new cryptlib keyset. No existing output was replaced.\n";

// is_staging_name reports whether |name| is ".karnovelt-" and 32 lower-case
// hexadecimal digits.
bool is_staging_name(const std::string &name);

// What the clean-ups release after the failure line of a traced run: the
// toolkit calls (without their statuses, which the clean-up ignores) and the
// file removals, in order.
using CleanUp = std::vector<std::string>;
CleanUp clean_up_after_failure_line(const std::vector<std::string> &lines);

struct Inputs {
  int bits = 2048;
  KeyEncoding encoding = KeyEncoding::pkcs8;
  int chain_length = 3;
};

class ConversionTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string password = "keyset \xe2\x82\xac password";
  std::string passphrase = "pem passphrase";
  EVP_PKEY *key = nullptr;
  Chain chain;
  std::string library = test_profile_library();
  std::vector<std::string> env;            // added to the run's environment
  std::string pbkdf2_iterations = "1000";  // LIBCL_TEST_ITERATIONS of the runs

  void SetUp() override;

  // write_inputs writes key.pem, chain.pem, password and passphrase files.
  void write_inputs(const Inputs &inputs);

  // The command line of a conversion to |out| (relative to the directory).
  std::vector<std::string> args(const std::string &out = "out.p15") const;

  // The log that libcl writes its calls to, and in a traced run the preload
  // library as well.
  std::string log_path() const { return dir.file("log"); }

  // convert runs the conversion in the directory; convert_traced runs it
  // traced into the log, with |fault| made to fail when given.
  RunResult convert(const std::vector<std::string> &arguments);
  RunResult convert_traced(const std::vector<std::string> &arguments,
                           const std::string &fault = "");
  // The request that convert runs, for a test to add to; with its trace set
  // to log_path() it is convert_traced's.
  RunRequest conversion_request(const std::vector<std::string> &arguments);

  // wait_for_line waits until the log holds |count| lines equal to |line|; it
  // returns false when process |pid| ends first, or after a minute.
  bool wait_for_line(const std::string &line, int count, pid_t pid) const;

  // The lines that libcl and the preload library logged in the last run.
  std::vector<std::string> log() const;

  // The names in the directory other than the inputs and the log.
  std::vector<std::string> outputs() const;

  // remove_empty_staging checks that |name| in the directory is a staging
  // directory that was left empty, and removes it.
  void remove_empty_staging(const std::string &name);

  // expect_published checks that |result| printed the success line alone and
  // that out.p15, the only output, reads back with the password; it then
  // removes out.p15 for the next run. The exit status is the caller's to check.
  void expect_published(const RunResult &result);

  // secrets returns what no memory image may hold after a run on the inputs:
  // the password, the passphrase, the key's private numbers d, p and q, and
  // the base64 body of the unencrypted key and of the key file as written,
  // line by line.
  std::vector<Secret> secrets() const;

  // reopen opens |path| with the default libcl, read-only, and reads the key
  // back by |label| with |password|; returns the status of the first failure.
  int reopen(const std::string &path, const std::string &label, const std::string &pw) const;
};

}  // namespace test

#endif  // KARNOVELT_TESTS_SUPPORT_CONVERSION_H

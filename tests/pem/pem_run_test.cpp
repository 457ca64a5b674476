// SPDX-License-Identifier: Apache-2.0
// The key and chain phases seen from outside: the built program's failure
// lines, and its chosen calls made to fail through the preload library.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "labels.h"
#include "run.h"

namespace {

namespace label = test::label;
using test::KeyEncoding;

// At namespace scope because the case tables hold references to these strings.
const std::string kKeyFailure = test::failure_line(label::kKey);
const std::string kChainFailure = test::failure_line(label::kChain);
const std::string kLibraryFailure = test::failure_line(label::kLoading);
// Kept without a newline, while the file written in SetUp ends with one, so the right-passphrase
// case also needs the program to drop the line end.
const std::string kPassphrase = "pem pass phrase";

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// compare would throw std::out_of_range.
bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Each test builds input files, turns them into a command line with args, runs the program and
// hands the result to expect_failure. Every run is meant to fail; the failure line shows how far
// it got.
class PemRun : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  EVP_PKEY *key = test::rsa_key(2048, 0);
  std::string key_pem = test::pem_key(key, KeyEncoding::pkcs8);

  void SetUp() override {
    test::write_file(dir.file("keyset-password"), "keyset password\n", 0600);
    test::write_file(dir.file("passphrase"), kPassphrase + "\n", 0600);
    test::write_file(dir.file("wrong-passphrase"), "not the pass phrase\n", 0600);
    // Registered before a test body starts the program, so the secrets and the scratch path are
    // covered in each run.
    test::forbid_in_output(kPassphrase);
    test::forbid_in_output(key_pem);
    test::forbid_in_output(dir.path());
  }

  std::string file(const std::string &name, const std::string &content) {
    test::write_file(dir.file(name), content, 0600);
    return dir.file(name);
  }

  // The library path names nothing, so a run that gets past the chain fails
  // in the library phase.
  std::vector<std::string> args(const std::string &key_path, const std::string &cert_path,
                                const std::string &passphrase_file = "") {
    std::vector<std::string> a = {"--key",           key_path,
                                  "--cert",          cert_path,
                                  "--out",           dir.file("out.p15"),
                                  "--label",         "server",
                                  "--password-file", dir.file("keyset-password"),
                                  "--library",       "/nonexistent/libcl.so"};
    // Without a passphrase file the option is left out altogether, not passed with an empty value.
    if (!passphrase_file.empty()) {
      a.push_back("--input-password-file");
      a.push_back(passphrase_file);
    }
    return a;
  }

  // Checks what the failures share: exit status 2, nothing on standard output, one expected line
  // on standard error and no output file.
  void expect_failure(const test::RunResult &result, const std::string &line) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    if (line == kLibraryFailure) {
      // That phase may write its own fixed line first.
      EXPECT_TRUE(ends_with(result.err, line)) << result.err;
    } else {
      EXPECT_EQ(result.err, line);
    }
    // The same path that args passes as --out; a nonzero result from access means the file is not
    // there.
    EXPECT_NE(access(dir.file("out.p15").c_str(), F_OK), 0) << "no output left behind";
  }
};

TEST_F(PemRun, FailureLabels) {
  test::Chain chain = test::make_chain(3, key);
  // Self-signed over the same key as the key file, with a window that closed an hour ago, so only
  // the dates can refuse it.
  test::X509Ptr expired = test::make_certificate(
      {"leaf", key, nullptr, nullptr, time(nullptr) - 7200, time(nullptr) - 3600, false});
  std::string good_key = file("key.pem", key_pem);
  std::string encrypted_key =
      file("encrypted.pem", test::pem_key(key, KeyEncoding::pkcs1_encrypted, kPassphrase));
  std::string good_chain = file("chain.pem", chain.pem());

  // Reaching the library failure is how a case proves its key and chain were accepted. For "chain
  // of another key" the key file is the odd one out, yet the key itself is good, so the mismatch
  // is reported by the chain phase.
  struct {
    const char *name;
    std::vector<std::string> args;
    const std::string &line;
  } cases[] = {
      {"key and chain accepted", args(good_key, good_chain), kLibraryFailure},
      {"lone certificate accepted",
       args(good_key, file("lone.pem", test::pem_certificate(chain.certs[0].get()))),
       kLibraryFailure},
      {"encrypted key, right passphrase", args(encrypted_key, good_chain, dir.file("passphrase")),
       kLibraryFailure},
      {"encrypted key, wrong passphrase",
       args(encrypted_key, good_chain, dir.file("wrong-passphrase")), kKeyFailure},
      {"encrypted key, no passphrase file", args(encrypted_key, good_chain), kKeyFailure},
      {"missing key file", args(dir.file("none.pem"), good_chain), kKeyFailure},
      {"EC key",
       args(file("ec.pem", test::pem_key(test::ec_key(), KeyEncoding::pkcs8)), good_chain),
       kKeyFailure},
      {"chain of another key",
       args(file("other.pem", test::pem_key(test::rsa_key(2048, 1), KeyEncoding::pkcs8)),
            good_chain),
       kChainFailure},
      {"expired certificate",
       args(good_key, file("expired.pem", test::pem_certificate(expired.get()))), kChainFailure},
      {"missing chain file", args(good_key, dir.file("none.pem")), kChainFailure},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(test::run_karnovelt(c.args, dir.path()), c.line);
  }
}

// Runs good input with one call forced to fail, and checks both the phase that reports it and that
// opened files are closed again.
TEST_F(PemRun, FailingCalls) {
  test::Chain chain = test::make_chain(3, key);
  std::string good_key = file("key.pem", key_pem);
  std::string bundle = file("chain.pem", chain.pem());
  // A lone certificate is encoded as its own DER without a PKCS#7 object, so the i2d_X509 fault
  // needs this file in place of the bundle.
  std::string lone = file("lone.pem", test::pem_certificate(chain.certs[0].get()));

  // Calls are counted per name: the keyset password file makes the first
  // open, fstat, fcntl, fdopen and fclose, the key file the second, the
  // chain file the third. What a failure releases shows in a sanitizer build, whose leak
  // check changes the exit status.
  struct {
    // A number after the colon picks which call of that name fails: "open:2" hits the key file and
    // "open:3" the chain file. The "no fault" row is the baseline, showing that the same input
    // otherwise gets through to the library phase.
    const char *name;
    std::string fault;
    std::string cert_path;
    const std::string &line;
  } cases[] = {
      {"no fault", "", bundle, kLibraryFailure},
      {"key file cannot be opened", "open:2", bundle, kKeyFailure},
      {"key file status", "fstat:2", bundle, kKeyFailure},
      {"key file reads cannot be made to wait", "fcntl:2", bundle, kKeyFailure},
      {"no key file stream", "fdopen:2", bundle, kKeyFailure},
      {"key file close result is ignored", "fclose:2", bundle, kLibraryFailure},
      {"chain file cannot be opened", "open:3", bundle, kChainFailure},
      {"chain file status", "fstat:3", bundle, kChainFailure},
      {"chain file reads cannot be made to wait", "fcntl:3", bundle, kChainFailure},
      {"no chain file stream", "fdopen:3", bundle, kChainFailure},
      {"chain file close result is ignored", "fclose:3", bundle, kLibraryFailure},
      {"no certificate list", "OPENSSL_sk_new_null", bundle, kChainFailure},
      {"append to the list fails", "OPENSSL_sk_push:2", bundle, kChainFailure},
      {"no PKCS#7 object", "PKCS7_new", bundle, kChainFailure},
      {"bundle cannot be encoded", "i2d_PKCS7", bundle, kChainFailure},
      {"no buffer for the encoding", "CRYPTO_malloc", bundle, kChainFailure},
      {"bundle's second encoding differs", "i2d_PKCS7:2", bundle, kChainFailure},
      {"certificate's second encoding differs", "i2d_X509:2", lone, kChainFailure},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test::RunRequest request;
    request.args = args(good_key, c.cert_path);
    request.cwd = dir.path();
    request.trace = dir.file("trace");
    request.fault = c.fault;
    // Removes the previous case's trace so that the counts below cover one run. On the first case
    // there is nothing to remove and the result does not matter.
    unlink(request.trace.c_str());
    expect_failure(test::run(request), c.line);

    std::vector<std::string> trace = test::read_lines(request.trace);
    // Compares whole lines, so counting "open" does not pick up "fault open".
    auto count = [&trace](const char *line) {
      return std::count(trace.begin(), trace.end(), line);
    };
    // A forced failure opens no file, so it is taken off. With "open:3", three opens less one
    // fault leave the password and key files, hence two closes. With "fdopen:2" the key file has
    // no stream to close, so its descriptor must go through close, which is why both kinds are
    // added.
    EXPECT_EQ(count("open") - count("fault open"), count("fclose") + count("close"))
        << "every opened file closed exactly once";
  }
}

}  // namespace

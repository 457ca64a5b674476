// libcl fails closed: each allocation and each digest, cipher and random
// call that it makes, failing in turn, ends a whole conversion with a failure
// line and leaves nothing behind; so does a conversion of a large chain short
// of address space, which fits in a modest address space otherwise.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "conversion.h"
#include "labels.h"

namespace test {
namespace {

const std::set<std::string> kToolkitPhases = {label::kContext, label::kCertificate,
                                              label::kCreation, label::kReopen};

class FailClosedTest : public ConversionTest {
 protected:
  // Longer than a SHA-256 block, so that the key derivation hashes it first.
  FailClosedTest() { password = std::string(100, 'k') + " keyset password"; }

  RunResult convert_failing(const std::string &fault, long address_space = -1) {
    unlink(dir.file("log").c_str());
    RunRequest request;
    request.args = args();
    request.cwd = dir.path();
    request.env = {"LIBCL_TEST_ITERATIONS=1000", "LIBCL_CALL_LOG=" + dir.file("log")};
    if (!fault.empty()) {
      request.env.push_back("LIBCL_CALL_FAIL=" + fault);
    }
    request.other_preload = LIBCL_CALL_FAULT_PRELOAD;
    request.address_space_limit = address_space;
    return run(request);
  }

  // expect_failed_closed checks |result| for a failure line of a toolkit
  // phase, and the directory for nothing but the inputs.
  void expect_failed_closed(const RunResult &result) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(
        std::any_of(kToolkitPhases.begin(), kToolkitPhases.end(),
                    [&](const std::string &phase) { return result.err == failure_line(phase); }))
        << result.err;
    EXPECT_EQ(outputs(), std::vector<std::string>{});
  }
};

TEST_F(FailClosedTest, EachFailingCallOfTheToolkitFailsTheRunAndLeavesNothing) {
  RunResult clean = convert_failing("");
  ASSERT_EQ(clean.exit_status, 0) << clean.err;
  std::vector<std::string> calls = log();
  ASSERT_EQ(unlink(dir.file("out.p15").c_str()), 0);
  std::vector<std::string> names = {"SHA1",
                                    "SHA256_Init",
                                    "SHA256_Update",
                                    "SHA256_Final",
                                    "RAND_bytes",
                                    "EVP_CIPHER_CTX_new",
                                    "EVP_CipherInit_ex",
                                    "EVP_CipherUpdate",
                                    "EVP_CipherFinal_ex"};
#ifndef KARNOVELT_SANITIZED
  // The preload library stands in front of malloc except in a sanitizer build.
  names.push_back("malloc");
#endif
  for (const std::string &name : names) {
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [&](const std::string &call) { return call == name + " 1"; }))
        << name << " is never called";
  }
  for (const std::string &call : calls) {
    std::string fault = call;
    fault[fault.find(' ')] = ':';
    SCOPED_TRACE(fault);
    expect_failed_closed(convert_failing(fault));
    std::vector<std::string> reached = log();
    EXPECT_NE(std::find(reached.begin(), reached.end(), call), reached.end());
  }
}

TEST_F(FailClosedTest, ALargeChainFitsInModestAddressSpaceAndFailsClosedInLess) {
#ifdef KARNOVELT_SANITIZED
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than these limits";
#endif
  // Three certificates of about 3.4 MiB of extension each: a chain file of
  // about 14 MiB, as large as a chain of real certificates gets.
  constexpr size_t kFiller = size_t{3400} * 1024;
  time_t now = time(nullptr);
  CertRequest request;
  request.not_before = now - 3600;
  request.not_after = now + 86400;
  request.filler_bytes = kFiller;
  request.ca = true;
  request.common_name = "Large root";
  request.key = rsa_key(2048, 1);
  X509Ptr root = make_certificate(request);
  request.common_name = "Large CA";
  request.key = rsa_key(2048, 2);
  request.issuer = root.get();
  request.issuer_key = rsa_key(2048, 1);
  X509Ptr ca = make_certificate(request);
  request.ca = false;
  request.common_name = "large.example";
  request.key = key;
  request.issuer = ca.get();
  request.issuer_key = rsa_key(2048, 2);
  X509Ptr leaf = make_certificate(request);
  write_file(dir.file("chain.pem"),
             pem_certificate(leaf.get()) + pem_certificate(ca.get()) + pem_certificate(root.get()),
             0644);

  constexpr long kMiB = 1024L * 1024;
  for (long limit = 50; limit <= 150; limit += 10) {
    SCOPED_TRACE(std::to_string(limit) + " MiB of address space");
    RunResult result = convert_failing("", limit * kMiB);
    EXPECT_EQ(result.signal, 0);
    if (limit >= 70 || result.exit_status == 0) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, kSuccessLine);
      EXPECT_EQ(outputs(), std::vector<std::string>{"out.p15"});
      unlink(dir.file("out.p15").c_str());
    } else {
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(outputs(), std::vector<std::string>{});
    }
  }
  // Too little for the chain itself: the chain phase fails, closed as well.
  RunResult result = convert_failing("", 30 * kMiB);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, failure_line(label::kChain));
  EXPECT_EQ(outputs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace test

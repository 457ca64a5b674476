// SPDX-License-Identifier: Apache-2.0
// libcl fails closed: each allocation and each digest, cipher and random
// call that it makes, failing in turn, ends a whole conversion with the
// failure line of the phase that made the call, through a failure status of
// the entry point in flight that names what failed, and leaves nothing
// behind; so does a conversion of a large chain short of address space,
// which fits in a modest address space otherwise, and one whose new keyset
// grows while libcl reads it back.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "conversion.h"
#include "labels.h"
#include "status.h"

namespace test {
namespace {

// The phase of each toolkit call that the program makes before a failure
// line, by the call's name and its count from 1: the first keyset open
// creates the keyset, the second reopens it.
const std::map<std::pair<std::string, int>, std::string> kPhaseOfCall = {
    {{"cryptCreateContext", 1}, label::kContext},
    {{"cryptSetAttributeString", 1}, label::kContext},
    {{"cryptSetAttributeString", 2}, label::kContext},
    {{"cryptImportCert", 1}, label::kCertificate},
    {{"cryptKeysetOpen", 1}, label::kCreation},
    {{"cryptAddPrivateKey", 1}, label::kCreation},
    {{"cryptAddPublicKey", 1}, label::kCreation},
    {{"cryptKeysetClose", 1}, label::kCreation},
    {{"cryptKeysetOpen", 2}, label::kReopen},
    {{"cryptGetPrivateKey", 1}, label::kReopen},
    {{"cryptDestroyContext", 1}, label::kReopen},
    {{"cryptKeysetClose", 2}, label::kReopen},
};

bool is_toolkit_line(const std::string &line) { return line.rfind("crypt", 0) == 0; }

// The toolkit call in flight when the log line |call| was written: the
// first toolkit line after it (libcl logs a call when it returns), as its
// name, its count from 1 and its status.
struct CallInFlight {
  std::string name;
  int count = 0;
  int status = 0;
};

bool call_in_flight(const std::vector<std::string> &log, const std::string &call,
                    CallInFlight *out) {
  auto made = std::find(log.begin(), log.end(), call);
  auto returned = std::find_if(made, log.end(), is_toolkit_line);
  if (made == log.end() || returned == log.end()) {
    return false;
  }
  size_t space = returned->find(' ');
  out->name = returned->substr(0, space);
  out->status = std::stoi(returned->substr(space + 1));
  out->count = static_cast<int>(std::count_if(log.begin(), returned + 1, [&](const std::string &l) {
    return l.rfind(out->name + " ", 0) == 0;
  }));
  return true;
}

class FailClosedTest : public ConversionTest {
 protected:
  // Longer than a SHA-256 block, so that the key derivation hashes it first.
  FailClosedTest() { password = std::string(100, 'k') + " keyset password"; }

  RunResult convert_failing(const std::string &fault, long address_space = -1,
                            const std::vector<std::string> &more_env = {}) {
    unlink(dir.file("log").c_str());
    RunRequest request;
    request.args = args();
    request.cwd = dir.path();
    // libcl's own log and the preload library's share one file, so that each
    // call of libcrypto or malloc comes before the toolkit call it was made in.
    request.env = {"LIBCL_TEST_ITERATIONS=1000", "LIBCL_CALL_LOG=" + dir.file("log"),
                   "LIBCL_TEST_LOG=" + dir.file("log")};
    if (!fault.empty()) {
      request.env.push_back("LIBCL_CALL_FAIL=" + fault);
    }
    request.env.insert(request.env.end(), more_env.begin(), more_env.end());
    request.other_preload = LIBCL_CALL_FAULT_PRELOAD;
    request.address_space_limit = address_space;
    return run(request);
  }

  // expect_failed_closed checks that the failing |call| ended the run with
  // the failure line of the phase that made it, through the toolkit call in
  // flight returning |status|, and that the directory holds nothing but the
  // inputs.
  void expect_failed_closed(const RunResult &result, const std::string &call, int status) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(outputs(), std::vector<std::string>{});
    CallInFlight in_flight;
    ASSERT_TRUE(call_in_flight(log(), call, &in_flight)) << "no toolkit call returned after it";
    auto phase = kPhaseOfCall.find({in_flight.name, in_flight.count});
    ASSERT_NE(phase, kPhaseOfCall.end()) << in_flight.name << " " << in_flight.count;
    EXPECT_EQ(in_flight.status, status) << in_flight.name << " " << in_flight.count;
    EXPECT_EQ(result.err, failure_line(phase->second))
        << "made in " << in_flight.name << " " << in_flight.count;
  }
};

TEST_F(FailClosedTest, EachFailingCallOfTheToolkitFailsTheRunAndLeavesNothing) {
  RunResult clean = convert_failing("");
  ASSERT_EQ(clean.exit_status, 0) << clean.err;
  std::vector<std::string> calls = log();
  calls.erase(std::remove_if(calls.begin(), calls.end(), is_toolkit_line), calls.end());
  ASSERT_EQ(unlink(dir.file("out.p15").c_str()), 0);
  // What each kind of call is reported as when it fails.
  std::map<std::string, int> status_of = {{"SHA1", libcl::kStatusCrypto},
                                          {"SHA256_Init", libcl::kStatusCrypto},
                                          {"SHA256_Update", libcl::kStatusCrypto},
                                          {"SHA256_Final", libcl::kStatusCrypto},
                                          {"RAND_bytes", libcl::kStatusCrypto},
                                          {"EVP_CIPHER_CTX_new", libcl::kStatusCrypto},
                                          {"EVP_CipherInit_ex", libcl::kStatusCrypto},
                                          {"EVP_CipherUpdate", libcl::kStatusCrypto},
                                          {"EVP_CipherFinal_ex", libcl::kStatusCrypto}};
#ifndef KARNOVELT_SANITIZED
  // The preload library stands in front of malloc except in a sanitizer build.
  status_of["malloc"] = libcl::kStatusNoMemory;
#endif
  for (const auto &kind : status_of) {
    const std::string first = kind.first + " 1";
    EXPECT_NE(std::find(calls.begin(), calls.end(), first), calls.end())
        << kind.first << " is never called";
  }
  for (const std::string &call : calls) {
    std::string fault = call;
    fault[fault.find(' ')] = ':';
    SCOPED_TRACE(fault);
    auto status = status_of.find(call.substr(0, call.find(' ')));
    ASSERT_NE(status, status_of.end());
    expect_failed_closed(convert_failing(fault), call, status->second);
  }
}

// The reader takes the size from fstat and reads one byte more than that: a
// file that grew in between is refused, not cut to its old size.
TEST_F(FailClosedTest, AKeysetThatGrowsBetweenItsSizeAndItsReadIsRefused) {
  RunResult result = convert_failing("", -1, {"LIBCL_CALL_GROW=1"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, failure_line(label::kReopen));
  EXPECT_EQ(outputs(), std::vector<std::string>{});
  std::vector<std::string> opens = trace_of(log(), {"cryptKeysetOpen"});
  EXPECT_EQ(opens,
            (std::vector<std::string>{"cryptKeysetOpen 0",
                                      "cryptKeysetOpen " + std::to_string(libcl::kStatusIo)}));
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

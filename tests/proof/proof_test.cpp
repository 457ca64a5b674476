// SPDX-License-Identifier: Apache-2.0
// keyset-proof on its own: the command lines it refuses, and that no secret
// outlives it: stopped at _exit under gdb, after both of its proofs have
// succeeded or failed, its whole memory image holds neither the keyset
// password, nor the key's passphrase, nor the key.
#include <string>
#include <vector>

#include "conversion.h"
#include "memory_image.h"

namespace test {
namespace {

const std::string kUsageLine =
    "keyset-proof: bad arguments; the forms are keyset-proof --keyset FILE --label LABEL "
    "--password-file FILE [--library FILE] and keyset-proof --key FILE --cert FILE "
    "[--input-password-file FILE]\n";

class KeysetProof : public ConversionTest {
 protected:
  RunRequest proof_request(const std::vector<std::string> &arguments) const {
    RunRequest request;
    request.program = KEYSET_PROOF;
    request.argv0 = "keyset-proof";
    request.args = arguments;
    request.cwd = dir.path();
    return request;
  }
};

TEST_F(KeysetProof, RefusesEveryOtherCommandLine) {
  const std::vector<std::string> kCommandLines[] = {
      {},
      {"--keyset", "out.p15"},
      {"--keyset", "out.p15", "--label", "Test key"},
      {"--keyset", "out.p15", "--label", "Test key", "--password-file"},
      {"--keyset", "out.p15", "--label", "", "--password-file", "password"},
      {"--keyset", "out.p15", "--label", "Test key", "--password-file", "password", "--label", "x"},
      {"--keyset", "out.p15", "--label", "Test key", "--password-file", "password", "--key",
       "key.pem"},
      {"--keyset", "out.p15", "--label", "Test key", "--password-file", "password",
       "--input-password-file", "passphrase"},
      {"--key", "key.pem"},
      {"--key", "key.pem", "--cert", "chain.pem", "--library", "libcl.so"},
      {"--key", "key.pem", "--cert", "chain.pem", "--out", "x"},
      {"key.pem", "chain.pem"},
  };
  for (const std::vector<std::string> &arguments : kCommandLines) {
    std::string words;
    for (const std::string &word : arguments) {
      words += " '" + word + "'";
    }
    SCOPED_TRACE(words);
    RunResult result = run(proof_request(arguments));
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUsageLine);
  }
}

TEST_F(KeysetProof, NoSecretInTheImageAtExit) {
  if (const char *why = image_unavailable()) {
    GTEST_SKIP() << why;
  }
  // Random secrets, so that no window of them occurs anywhere by chance.
  password = random_hex(20);
  passphrase = random_hex(20);
  write_inputs({2048, KeyEncoding::pkcs8_encrypted, 3});
  ASSERT_EQ(convert(args()).exit_status, 0);
  std::vector<Secret> secrets = ConversionTest::secrets();
  // A chain that does not certify the key, to fail the match after decoding.
  write_file(dir.file("other.pem"), make_chain(1, rsa_key(2048, 1)).pem(), 0644);
  const std::vector<std::string> kKeyset = {"--keyset", "out.p15",   "--password-file",
                                            "password", "--library", library};
  const std::vector<std::string> kKey = {"--key", "key.pem", "--input-password-file", "passphrase"};
  struct {
    const char *what;
    std::vector<std::string> arguments;
    std::string line;  // empty: the proof holds
  } cases[] = {
      {"the keyset opens", {"--label", "Test key"}, ""},
      {"another label",
       {"--label", "other key"},
       "keyset-proof: no private key under its label opens with its password\n"},
      {"the key matches", {"--cert", "chain.pem"}, ""},
      {"the key matches another chain",
       {"--cert", "other.pem"},
       "keyset-proof: key.pem: does not match the chain's leaf certificate\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bool keyset_form = c.arguments[0] == "--label";
    std::vector<std::string> arguments = keyset_form ? kKeyset : kKey;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    RunResult result;
    std::string image = image_at_exit(proof_request(arguments), dir.file("image.core"), &result);
    ASSERT_FALSE(image.empty());
    if (c.line.empty()) {
      EXPECT_EQ(result.err.find("keyset-proof:"), std::string::npos) << result.err;
    } else {
      EXPECT_NE(result.err.find(c.line), std::string::npos) << result.err;
    }
    EXPECT_EQ(secrets_in(image, secrets), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace test

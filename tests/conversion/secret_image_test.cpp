// SPDX-License-Identifier: Apache-2.0
// No secret outlives the run, whichever way it ends: the process is stopped
// at _exit, after both clean-ups and OpenSSL's own exit handlers, its whole
// memory image is taken, and searched for the password, the passphrase and
// the key. One run per way to end: success, and each failure label.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "conversion.h"
#include "memory_image.h"

namespace test {
namespace {

// One run of the table: its inputs, what it changes before the run, and the
// label it must fail with (empty: it succeeds).
struct ImageCase {
  const char *name;
  std::string label;
  Inputs inputs;
  std::vector<std::string> env;
  // Changes the directory or the command line before the run.
  void (*prepare)(const ScratchDir &dir, std::vector<std::string> *arguments);
};

// Names the row in test listings instead of its bytes.
void PrintTo(const ImageCase &row, std::ostream *out) { *out << row.name; }

void nothing(const ScratchDir &, std::vector<std::string> *) {}

void set_option(std::vector<std::string> *arguments, const std::string &option,
                const std::string &value) {
  *(std::find(arguments->begin(), arguments->end(), option) + 1) = value;
}

const ImageCase kCases[] = {
    {"SuccessPlainKey", "", {2048, KeyEncoding::pkcs8, 3}, {}, nothing},
    {"SuccessEncryptedKey", "", {2048, KeyEncoding::pkcs8_encrypted, 1}, {}, nothing},
    {"Arguments",
     label::kArguments,
     {2048, KeyEncoding::pkcs8, 1},
     {},
     [](const ScratchDir &, std::vector<std::string> *arguments) {
       arguments->push_back("--help");
     }},
    {"ExistingOutput",
     label::kExistingOutput,
     {2048, KeyEncoding::pkcs8, 1},
     {},
     [](const ScratchDir &dir, std::vector<std::string> *) {
       write_file(dir.file("out.p15"), "there\n");
     }},
    // The keyset password has been read when the passphrase file is refused.
    {"PasswordInput",
     label::kPassword,
     {2048, KeyEncoding::pkcs8_encrypted, 1},
     {},
     [](const ScratchDir &dir, std::vector<std::string> *) {
       chmod(dir.file("passphrase").c_str(), 0640);
     }},
    // Decoded, then refused for its size.
    {"PrivateKeyInput", label::kKey, {1024, KeyEncoding::pkcs8, 1}, {}, nothing},
    {"CertificateChain",
     label::kChain,
     {4096, KeyEncoding::pkcs8_encrypted, 1},
     {},
     [](const ScratchDir &dir, std::vector<std::string> *) {
       write_file(dir.file("chain.pem"), make_chain(3, rsa_key(2048, 1)).pem(), 0644);
     }},
    {"CryptlibNotLoaded",
     label::kLoading,
     {4096, KeyEncoding::pkcs8_encrypted, 3},
     {},
     [](const ScratchDir &dir, std::vector<std::string> *arguments) {
       set_option(arguments, "--library", dir.file("chain.pem"));
     }},
    {"CryptlibRefused",
     label::kLoading,
     {2048, KeyEncoding::pkcs8, 3},
     {"LIBCL_TEST_VERSION=3.4.7"},
     nothing},
    {"RsaContextImport",
     label::kContext,
     {2048, KeyEncoding::pkcs8_encrypted, 3},
     {"LIBCL_TEST_FAIL=cryptSetAttributeString:2"},
     nothing},
    {"CertificateImport",
     label::kCertificate,
     {2048, KeyEncoding::pkcs8, 3},
     {"LIBCL_TEST_FAIL=cryptImportCert"},
     nothing},
    {"StagingDirectory",
     label::kStaging,
     {2048, KeyEncoding::pkcs8_encrypted, 3},
     {},
     [](const ScratchDir &, std::vector<std::string> *arguments) {
       set_option(arguments, "--out", "missing/out.p15");
     }},
    {"KeysetCreation",
     label::kCreation,
     {2048, KeyEncoding::pkcs1, 3},
     {"LIBCL_TEST_FAIL=cryptAddPrivateKey"},
     nothing},
    {"KeysetReopen",
     label::kReopen,
     {2048, KeyEncoding::pkcs1, 3},
     {"LIBCL_TEST_FAIL=cryptKeysetClose:2"},
     nothing},
    // A link to nowhere passes the first look at the name, not the publication.
    {"Publication",
     label::kPublish,
     {2048, KeyEncoding::pkcs8_encrypted, 3},
     {},
     [](const ScratchDir &dir, std::vector<std::string> *) {
       symlink("nowhere", dir.file("out.p15").c_str());
     }},
};

class SecretImage : public ConversionTest, public ::testing::WithParamInterface<ImageCase> {
 protected:
  void SetUp() override {
    // Random secrets, so that no window of them occurs anywhere by chance.
    password = random_hex(20);
    passphrase = random_hex(20);
    ConversionTest::SetUp();
  }

  // core_image runs the conversion under gdb and returns its memory image at
  // _exit; |*result| receives what gdb and the program wrote.
  std::string core_image(const std::vector<std::string> &arguments, RunResult *result) {
    RunRequest request;
    request.program = karnovelt_binary();
    request.args = arguments;
    request.cwd = dir.path();
    request.env = {"LIBCL_TEST_ITERATIONS=1000"};
    request.env.insert(request.env.end(), env.begin(), env.end());
    return image_at_exit(request, dir.file("image.core"), result);
  }
};

TEST_P(SecretImage, NoSecretInTheImageAtExit) {
  if (const char *why = image_unavailable()) {
    GTEST_SKIP() << why;
  }
  const ImageCase &c = GetParam();
  write_inputs(c.inputs);
  env = c.env;
  std::vector<std::string> arguments = args();
  c.prepare(dir, &arguments);
  RunResult result;
  std::string image = core_image(arguments, &result);
  ASSERT_FALSE(image.empty());
  if (c.label.empty()) {
    EXPECT_NE(result.out.find(kSuccessLine), std::string::npos) << result.out << result.err;
  } else {
    EXPECT_NE(result.err.find(failure_line(c.label)), std::string::npos) << result.err;
  }
  EXPECT_EQ(secrets_in(image, secrets()), std::vector<std::string>{})
      << "found in the memory image";
}

INSTANTIATE_TEST_SUITE_P(EachEnd, SecretImage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ImageCase> &row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace test

// No secret outlives the run: the process is stopped at _exit, after both
// clean-ups and OpenSSL's own exit handlers, its whole memory image is taken,
// and searched for the password, the passphrase and the key.
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include "conversion.h"
#include "keyset_file.h"

namespace test {
namespace {

struct Secret {
  std::string name;
  std::string bytes;
};

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(bytes));
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : raw) {
    hex.push_back(kDigits[(c >> 4) & 0xf]);
    hex.push_back(kDigits[c & 0xf]);
  }
  return hex;
}

// Windows of 16 bytes every 8 bytes: a copy that is partly overwritten, as a
// freed heap block is at its start, is still found.
std::vector<std::string> windows(const std::string &bytes) {
  if (bytes.size() <= 16) {
    return {bytes};
  }
  std::vector<std::string> out;
  for (size_t offset = 0; offset + 16 <= bytes.size(); offset += 8) {
    out.push_back(bytes.substr(offset, 16));
  }
  return out;
}

class SecretImage : public ConversionTest {
 protected:
  void SetUp() override {
    // Random secrets, so that no window of them occurs anywhere by chance.
    password = random_hex(20);
    passphrase = random_hex(20);
    ConversionTest::SetUp();
  }

  // core_image runs the conversion under gdb and returns its memory image at _exit.
  std::string core_image(const std::vector<std::string> &arguments) {
    std::string core = dir.file("image.core");
    unlink(core.c_str());
    RunRequest request;
    request.program = "/usr/bin/gdb";
    request.argv0 = "gdb";
    request.args = {"-nx",           "-q",          "-batch", "-ex",    "set breakpoint pending on",
                    "-ex",           "break _exit", "-ex",    "run",    "-ex",
                    "gcore " + core, "-ex",         "kill",   "--args", karnovelt_binary()};
    request.args.insert(request.args.end(), arguments.begin(), arguments.end());
    request.cwd = dir.path();
    request.env = {"LIBCL_TEST_ITERATIONS=1000"};
    request.env.insert(request.env.end(), env.begin(), env.end());
    RunResult result = run(request);
    if (access(core.c_str(), R_OK) != 0) {
      ADD_FAILURE() << "no memory image: " << result.out << result.err;
      return "";
    }
    std::string image = read_file(core);
    unlink(core.c_str());
    return image;
  }

  std::vector<Secret> secrets() const {
    std::vector<Secret> out = {{"keyset password", password}, {"passphrase", passphrase}};
    const std::pair<const char *, const char *> components[] = {{"d", OSSL_PKEY_PARAM_RSA_D},
                                                                {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                                {"q", OSSL_PKEY_PARAM_RSA_FACTOR2}};
    for (const auto &[name, param] : components) {
      BIGNUM *value = nullptr;
      EVP_PKEY_get_bn_param(key, param, &value);
      std::string bytes(static_cast<size_t>(BN_num_bytes(value)), '\0');
      BN_bn2bin(value, reinterpret_cast<unsigned char *>(bytes.data()));
      BN_clear_free(value);
      out.push_back({name, bytes});
    }
    // The base64 body of the unencrypted key, line by line.
    for (const std::string &line : pem_body_lines(pem_key(key, KeyEncoding::pkcs8))) {
      out.push_back({"key file text", line});
    }
    return out;
  }
};

TEST_F(SecretImage, NoSecretInTheImageAtExit) {
#ifdef KARNOVELT_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime's reservations make the image unwieldy; the plain "
                  "build runs this test";
#endif
  if (access("/usr/bin/gdb", X_OK) != 0) {
    GTEST_SKIP() << "gdb is not installed";
  }
  struct {
    const char *name;
    KeyEncoding encoding;
    std::vector<std::string> env;
    int chain_length;
  } cases[] = {
      {"success, plain key", KeyEncoding::pkcs8, {}, 3},
      {"success, encrypted key", KeyEncoding::pkcs8_encrypted, {}, 1},
      {"keyset phase fails", KeyEncoding::pkcs1, {"LIBCL_TEST_FAIL=cryptKeysetClose:2"}, 3},
      {"toolkit refused", KeyEncoding::pkcs8, {"LIBCL_TEST_VERSION=3.4.7"}, 3},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_inputs({2048, c.encoding, c.chain_length});
    env = c.env;
    std::string image = core_image(args("out-" + std::to_string(index++) + ".p15"));
    ASSERT_FALSE(image.empty());
    for (const Secret &secret : secrets()) {
      for (const std::string &window : windows(secret.bytes)) {
        size_t at = image.find(window);
        if (at != std::string::npos) {
          ADD_FAILURE() << secret.name << " found in the memory image at offset " << at;
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace test

// SPDX-License-Identifier: Apache-2.0
// The key derivation against its floor. It times, in turns, one read-back of
// a keyset through a toolkit (opening it read-only and getting its private
// key by label with the password: the work of which is one PBKDF2 derivation
// of ROUNDS rounds) and 2 * ROUNDS chained SHA-256 compressions through
// libcrypto (SHA256_Transform, each block holding the state the one before
// left), which is what ROUNDS rounds of PBKDF2-HMAC-SHA-256 cannot avoid.
//
//   kdf_floor LIBRARY KEYSET LABEL PASSWORD_FILE ROUNDS REPEATS
//
// Each read-back and the compressions right after it are a pair. It prints
// one line: the median seconds of the read-back and of the compressions, and
// the median, first and third quartile of the ratios taken pair by pair.
// Exit status 0, or 2 on any failure.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <errno.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "cryptlib_interface.h"

namespace {

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// quantile returns the |q| quantile of |values|, between the two nearest
// ranks.
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  double rank = q * static_cast<double>(values.size() - 1);
  auto below = static_cast<size_t>(rank);
  size_t above = below + 1 < values.size() ? below + 1 : below;
  double weight = rank - static_cast<double>(below);
  return values[below] * (1 - weight) + values[above] * weight;
}

unsigned sink;

double compressions(long count) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  unsigned char block[SHA256_CBLOCK] = {0x80};
  double start = now();
  for (long i = 0; i < count; i++) {
    SHA256_Transform(&ctx, block);
    memcpy(block, ctx.h, sizeof(ctx.h));
  }
  double elapsed = now() - start;
  sink += ctx.h[0];
  return elapsed;
}

struct Toolkit {
  decltype(&cryptInit) init;
  decltype(&cryptKeysetOpen) keyset_open;
  decltype(&cryptGetPrivateKey) get_private_key;
  decltype(&cryptDestroyContext) destroy_context;
  decltype(&cryptKeysetClose) keyset_close;
};

template <typename F>
bool resolve(void *library, const char *name, F *out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  return *out != nullptr;
}

}  // namespace

// positive reads a whole decimal number above 0 from |text|, or gives 0.
long positive(const char *text) {
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value > 0 ? value : 0;
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: kdf_floor LIBRARY KEYSET LABEL PASSWORD_FILE ROUNDS REPEATS\n");
    return 2;
  }
  const char *keyset_path = argv[2];
  const char *label = argv[3];
  long rounds = positive(argv[5]);
  long repeats = positive(argv[6]);
  char password[258] = {};
  FILE *password_file = fopen(argv[4], "rb");
  if (password_file == nullptr || fgets(password, sizeof(password), password_file) == nullptr ||
      rounds <= 0 || repeats <= 0) {
    fprintf(stderr, "kdf_floor: bad arguments\n");
    return 2;
  }
  fclose(password_file);
  password[strcspn(password, "\n")] = '\0';

  void *library = dlopen(argv[1], RTLD_NOW);
  Toolkit api;
  if (library == nullptr || !resolve(library, "cryptInit", &api.init) ||
      !resolve(library, "cryptKeysetOpen", &api.keyset_open) ||
      !resolve(library, "cryptGetPrivateKey", &api.get_private_key) ||
      !resolve(library, "cryptDestroyContext", &api.destroy_context) ||
      !resolve(library, "cryptKeysetClose", &api.keyset_close) || api.init() != CRYPT_OK) {
    fprintf(stderr, "kdf_floor: cannot load the toolkit\n");
    return 2;
  }
  std::vector<double> read_back, floor, ratios;
  for (int i = 0; i < repeats; i++) {
    CRYPT_KEYSET keyset = CRYPT_UNUSED;
    CRYPT_CONTEXT context = CRYPT_UNUSED;
    double start = now();
    if (api.keyset_open(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, keyset_path,
                        CRYPT_KEYOPT_READONLY) != CRYPT_OK ||
        api.get_private_key(keyset, &context, CRYPT_KEYID_NAME, label, password) != CRYPT_OK) {
      fprintf(stderr, "kdf_floor: the keyset does not read back\n");
      return 2;
    }
    read_back.push_back(now() - start);
    api.destroy_context(context);
    api.keyset_close(keyset);
    floor.push_back(compressions(2 * rounds));
    ratios.push_back(read_back.back() / floor.back());
  }
  printf("%.6f %.6f %.4f %.4f %.4f\n", quantile(read_back, 0.5), quantile(floor, 0.5),
         quantile(ratios, 0.5), quantile(ratios, 0.25), quantile(ratios, 0.75));
  return sink == 0xffffffffu ? 1 : 0;
}

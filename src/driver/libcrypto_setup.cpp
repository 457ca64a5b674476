// SPDX-License-Identifier: Apache-2.0
#include "driver/libcrypto_setup.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>

// libcrypto frees its decoding and computing buffers (key text, component
// values, passphrase copies) without clearing most of them. Its blocks are
// cleared over their whole usable size before they go back to the C
// library, so that no secret outlives its use in freed memory, however the
// run ends.
extern "C" {

static void *wiping_malloc(size_t len, const char * /*file*/, int /*line*/) {
  // libcrypto's own allocator answers an empty request with null as well.
  return len == 0 ? nullptr : malloc(len);
}

static void wiping_free(void *block, const char * /*file*/, int /*line*/) {
  if (block != nullptr) {
    explicit_bzero(block, malloc_usable_size(block));
    free(block);
  }
}

// A block never grows or shrinks in place: its contents move to a new block
// and the old one is cleared and freed.
static void *wiping_realloc(void *block, size_t len, const char *file, int line) {
  if (block == nullptr) {
    return wiping_malloc(len, file, line);
  }
  if (len == 0) {
    wiping_free(block, file, line);
    return nullptr;
  }
  void *moved = malloc(len);
  if (moved == nullptr) {
    return nullptr;
  }
  size_t old_len = malloc_usable_size(block);
  memcpy(moved, block, old_len < len ? old_len : len);
  wiping_free(block, file, line);
  return moved;
}

}  // extern "C"

int init_libcrypto() {
  // Refused once libcrypto has allocated anything, hence first.
  if (CRYPTO_set_mem_functions(wiping_malloc, wiping_realloc, wiping_free) != 1) {
    return 0;
  }
  // Neither OPENSSL_CONF nor the system's configuration file is read: no
  // module named there runs in this process, and none changes what OpenSSL
  // accepts. Later implicit initialisations find this one done.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return 0;
  }
  return 1;
}

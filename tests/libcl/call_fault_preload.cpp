// SPDX-License-Identifier: Apache-2.0
// An LD_PRELOAD library for libcl's tests: it stands in front of the
// allocations and the libcrypto digest, cipher and random calls that libcl
// makes, logs them, and makes a chosen one fail. Calls from anywhere else
// (the program, libcrypto itself) pass through untouched and uncounted.
//
//   LIBCL_CALL_LOG=file     one line "name n" is appended for the n-th call
//                           of each name that libcl makes
//   LIBCL_CALL_FAIL=name:n  that call fails as libcrypto or malloc reports
//                           a failure (null or 0) and does nothing
//   LIBCL_CALL_GROW=1       a regular file that libcl has open read-only
//                           grows by one byte right after libcl's fstat of
//                           it, as when another process appends to it
//                           between that fstat and the read
//
// Built for a sanitizer build it leaves malloc alone: the sanitizer's
// allocator does not take a stand-in in front of it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "preload_calls.h"

namespace {

constexpr int kMaxNames = 32;

preload::CallCounts<kMaxNames> counts;
preload::ChosenCall failing = {"", 0};
int log_fd = -1;
bool grow_files = false;
bool settings_read = false;

void read_settings() {
  settings_read = true;
  const char *log_path = getenv("LIBCL_CALL_LOG");
  if (log_path != nullptr) {
    log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (const char *fail = getenv("LIBCL_CALL_FAIL")) {
    preload::parse_call(fail, &failing, "LIBCL_CALL_FAIL");
  }
  const char *grow = getenv("LIBCL_CALL_GROW");
  grow_files = grow != nullptr && preload::parse_number(grow, '\0', 0, 1, "LIBCL_CALL_GROW") == 1;
}

// The loaded libcl's text, found the first time libcl calls.
uintptr_t libcl_start = 0;
uintptr_t libcl_end = 0;

int find_range(struct dl_phdr_info *info, size_t, void *address) {
  uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) &phdr = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + phdr.p_vaddr;
    if (phdr.p_type == PT_LOAD && wanted >= start && wanted < start + phdr.p_memsz) {
      if (strstr(info->dlpi_name, "/libcl") == nullptr) {
        return 1;
      }
      libcl_start = start;
      libcl_end = start + phdr.p_memsz;
      return 1;
    }
  }
  return 0;
}

bool from_libcl(const void *return_address) {
  uintptr_t at = reinterpret_cast<uintptr_t>(return_address);
  if (libcl_end == 0) {
    dl_iterate_phdr(find_range, const_cast<void *>(return_address));
  }
  return at >= libcl_start && at < libcl_end;
}

// intercept counts a call of |name| made from |return_address| and returns
// true when it must fail.
bool intercept(const char *name, const void *return_address) {
  if (!settings_read) {
    read_settings();
  }
  if (!from_libcl(return_address)) {
    return false;
  }
  long call = counts.count(name);
  if (log_fd >= 0 && call != 0) {
    char line[96];
    int len = snprintf(line, sizeof(line), "%s %ld\n", name, call);
    if (write(log_fd, line, static_cast<size_t>(len)) != len) {
      return false;
    }
  }
  return preload::is_call(failing, name, call);
}

// append_byte appends one byte to the file open at |fd| through a
// descriptor of its own. A file that cannot grow stops the process: the run
// would not test what it is meant to.
void append_byte(int fd) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  int writer = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (writer < 0 || write(writer, "x", 1) != 1 || close(writer) != 0) {
    static const char kLine[] = "call fault preload: cannot grow the file\n";
    ssize_t ignored = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
    (void)ignored;
    abort();
  }
}

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

#ifndef KARNOVELT_SANITIZED
// While dlsym looks malloc up it may allocate itself: those requests are
// served from a small static area that is never freed.
alignas(16) unsigned char early[4096];
size_t early_used = 0;
bool resolving_malloc = false;
#endif

}  // namespace

#define RETURN_ADDRESS __builtin_return_address(0)
#define NEXT(fn) next<decltype(&::fn)>(#fn)

extern "C" {

#ifndef KARNOVELT_SANITIZED
void *malloc(size_t size) {
  static decltype(&::malloc) real = nullptr;
  if (real == nullptr) {
    if (resolving_malloc) {
      size_t rounded = (size + 15) & ~static_cast<size_t>(15);
      if (rounded > sizeof(early) - early_used) {
        return nullptr;
      }
      void *block = early + early_used;
      early_used += rounded;
      return block;
    }
    resolving_malloc = true;
    real = NEXT(malloc);
    resolving_malloc = false;
  }
  if (intercept("malloc", RETURN_ADDRESS)) {
    return nullptr;
  }
  return real(size);
}

void free(void *block) {
  static decltype(&::free) real = nullptr;
  unsigned char *bytes = static_cast<unsigned char *>(block);
  if (bytes >= early && bytes < early + sizeof(early)) {
    return;
  }
  if (real == nullptr) {
    real = NEXT(free);
  }
  real(block);
}
#endif

int fstat(int fd, struct stat *out) {
  int result = NEXT(fstat)(fd, out);
  if (!settings_read) {
    read_settings();
  }
  if (result == 0 && grow_files && from_libcl(RETURN_ADDRESS) && S_ISREG(out->st_mode) &&
      (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    int saved_errno = errno;
    append_byte(fd);
    errno = saved_errno;
  }
  return result;
}

unsigned char *SHA1(const unsigned char *data, size_t len, unsigned char *out) {
  if (intercept("SHA1", RETURN_ADDRESS)) {
    return nullptr;
  }
  return NEXT(SHA1)(data, len, out);
}

unsigned char *SHA256(const unsigned char *data, size_t len, unsigned char *out) {
  if (intercept("SHA256", RETURN_ADDRESS)) {
    return nullptr;
  }
  return NEXT(SHA256)(data, len, out);
}

int SHA256_Init(SHA256_CTX *ctx) {
  if (intercept("SHA256_Init", RETURN_ADDRESS)) {
    return 0;
  }
  return NEXT(SHA256_Init)(ctx);
}

int SHA256_Update(SHA256_CTX *ctx, const void *data, size_t len) {
  if (intercept("SHA256_Update", RETURN_ADDRESS)) {
    return 0;
  }
  return NEXT(SHA256_Update)(ctx, data, len);
}

int SHA256_Final(unsigned char *out, SHA256_CTX *ctx) {
  if (intercept("SHA256_Final", RETURN_ADDRESS)) {
    return 0;
  }
  return NEXT(SHA256_Final)(out, ctx);
}

int RAND_bytes(unsigned char *buffer, int count) {
  if (intercept("RAND_bytes", RETURN_ADDRESS)) {
    return 0;
  }
  return NEXT(RAND_bytes)(buffer, count);
}

EVP_CIPHER_CTX *EVP_CIPHER_CTX_new(void) {
  if (intercept("EVP_CIPHER_CTX_new", RETURN_ADDRESS)) {
    return nullptr;
  }
  return NEXT(EVP_CIPHER_CTX_new)();
}

int EVP_CipherInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *engine,
                      const unsigned char *key, const unsigned char *iv, int encrypt) {
  if (intercept("EVP_CipherInit_ex", RETURN_ADDRESS)) {
    return 0;
  }
  return NEXT(EVP_CipherInit_ex)(ctx, cipher, engine, key, iv, encrypt);
}

int EVP_CipherUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *out_len, const unsigned char *in,
                     int in_len) {
  if (intercept("EVP_CipherUpdate", RETURN_ADDRESS)) {
    return 0;
  }
  return NEXT(EVP_CipherUpdate)(ctx, out, out_len, in, in_len);
}

int EVP_CipherFinal_ex(EVP_CIPHER_CTX *ctx, unsigned char *out, int *out_len) {
  if (intercept("EVP_CipherFinal_ex", RETURN_ADDRESS)) {
    return 0;
  }
  return NEXT(EVP_CipherFinal_ex)(ctx, out, out_len);
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// An OpenSSL provider module that does nothing but leave a mark: its
// initialisation creates the file named by KARNOVELT_PROVIDER_MARKER. A
// configuration that loads it shows whether a process ran foreign code.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/core.h>

extern "C" int OSSL_provider_init(const OSSL_CORE_HANDLE * /*handle*/, const OSSL_DISPATCH * /*in*/,
                                  const OSSL_DISPATCH **out, void **provider_context) {
  if (const char *marker = getenv("KARNOVELT_PROVIDER_MARKER")) {
    int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
    }
  }
  static const OSSL_DISPATCH kNothing[] = {{0, nullptr}};
  *out = kNothing;
  *provider_context = nullptr;
  return 1;
}

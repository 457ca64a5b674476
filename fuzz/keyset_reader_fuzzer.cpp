// SPDX-License-Identifier: Apache-2.0
// libcl's reader on arbitrary keyset files: opening read-only and reading the
// key back either fails cleanly or succeeds, without crash, leak or
// unbounded work.
#include "cryptlib_interface.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool kInitialised = cryptInit() == CRYPT_OK;
  if (!kInitialised) {
    abort();
  }
  FuzzFile file(data, size);
  CRYPT_KEYSET keyset = CRYPT_UNUSED;
  if (cryptKeysetOpen(&keyset, CRYPT_UNUSED, CRYPT_KEYSET_FILE, file.path(),
                      CRYPT_KEYOPT_READONLY) != CRYPT_OK) {
    return 0;
  }
  CRYPT_CONTEXT context = CRYPT_UNUSED;
  if (cryptGetPrivateKey(keyset, &context, CRYPT_KEYID_NAME, "fuzz", "fuzz") == CRYPT_OK &&
      cryptDestroyContext(context) != CRYPT_OK) {
    abort();
  }
  if (cryptKeysetClose(keyset) != CRYPT_OK) {
    abort();
  }
  return 0;
}

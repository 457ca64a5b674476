// SPDX-License-Identifier: Apache-2.0
#include "keyset/library.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "os/process.h"

namespace {

// The writable state behind the read-only |library| and |api|.
void *loaded_library = nullptr;
CryptlibApi resolved_api = {};

constexpr const char *kCandidateNames[] = {"libcl.so", "libcl.so.3", "libcl.so.3.4.5",
                                           "libcl.so.3.4.9"};

constexpr char kNotLoadedLine[] =
    "karnovelt: cryptlib could not be loaded; specify --library with the absolute path to a "
    "compatible library.\n";
static_assert(sizeof(kNotLoadedLine) - 1 == 107);

// resolve stores the address of |name| in |*member| and reports whether it
// was found.
template <typename Function>
bool resolve(const char *name, Function *member) {
  *member = reinterpret_cast<Function>(dlsym(loaded_library, name));
  return *member != nullptr;
}

enum class Candidate { loaded, incomplete, not_opened };

Candidate try_candidate(const char *path) {
  if (load_library(path) == 1) {
    return Candidate::loaded;
  }
  return loaded_library != nullptr ? Candidate::incomplete : Candidate::not_opened;
}

// try_names tries the candidate names, each after |prefix|, until one opens,
// and tells how that one went; a name that does not fit a path is skipped.
Candidate try_names(const char *prefix) {
  for (const char *name : kCandidateNames) {
    char candidate[kPathBufferSize];
    int len = snprintf(candidate, sizeof(candidate), "%s%s", prefix, name);
    if (len < 0 || len > static_cast<int>(sizeof(candidate) - 1)) {
      continue;
    }
    Candidate result = try_candidate(candidate);
    if (result != Candidate::not_opened) {
      return result;
    }
  }
  return Candidate::not_opened;
}

// search_library tries the candidate names beside the executable, then
// through the system loader. A candidate that opens ends the search, whether
// or not it has every entry point. It returns 1 when a complete library is
// loaded.
int search_library() {
  char directory[kPathBufferSize];
  Candidate result = executable_directory(directory, sizeof(directory)) == 1
                         ? try_names(directory)
                         : Candidate::not_opened;
  if (result == Candidate::not_opened) {
    result = try_names("");
  }
  return result == Candidate::loaded ? 1 : 0;
}

}  // namespace

void *const &library = loaded_library;
const CryptlibApi &api = resolved_api;

int load_library(const char *path) {
  loaded_library = dlopen(path, RTLD_NOW);
  if (loaded_library == nullptr) {
    return 0;
  }
  // In table order; the first missing name leaves the later members untouched.
#define KARNOVELT_RESOLVE(name, id)          \
  if (!resolve(#name, &resolved_api.name)) { \
    return 0;                                \
  }
  CRYPT_ENTRY_POINTS(KARNOVELT_RESOLVE)
#undef KARNOVELT_RESOLVE
  return 1;
}

int open_cryptlib(const char *library_path, bool *out_loaded, bool *out_initialised) {
  // A named library is the only candidate: no search follows its failure.
  *out_loaded = (library_path != nullptr ? load_library(library_path) : search_library()) == 1;
  if (!*out_loaded) {
    return 0;
  }
  if (api.cryptInit() != CRYPT_OK) {
    return 0;
  }
  *out_initialised = true;

  int major = 0;
  int minor = 0;
  int stepping = 0;
  if (api.cryptGetAttribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MAJORVERSION, &major) != CRYPT_OK ||
      api.cryptGetAttribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_MINORVERSION, &minor) != CRYPT_OK ||
      api.cryptGetAttribute(CRYPT_UNUSED, CRYPT_OPTION_INFO_STEPPING, &stepping) != CRYPT_OK) {
    return 0;
  }
  // Stepping 5 and 9 are the only values for which stepping - 5, with its bit
  // of value 4 cleared, is zero.
  uint32_t stepping_offset = static_cast<uint32_t>(stepping) - 5u;
  if (major != 3 || minor != 4 || (stepping_offset & ~UINT32_C(4)) != 0) {
    return 0;
  }
  return 1;
}

int qualify_cryptlib(const char *library_path, bool *out_initialised) {
  bool loaded = false;
  if (open_cryptlib(library_path, &loaded, out_initialised) == 1) {
    return 1;
  }
  if (!loaded) {
    fwrite(kNotLoadedLine, 1, sizeof(kNotLoadedLine) - 1, stderr);
  }
  return 0;
}

void unload_library() {
  if (loaded_library != nullptr) {
    dlclose(loaded_library);
    loaded_library = nullptr;
  }
}

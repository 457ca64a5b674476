// SPDX-License-Identifier: Apache-2.0
// Hooks around every entry point. In libcl.so they are fixed: nothing is
// injected, the release is 3.4.9, keys are written with 600000 PBKDF2
// rounds and keyset files are synced. The test profile (built with LIBCL_TEST_PROFILE) takes them
// from its environment; see test_profile.cpp.
#ifndef KARNOVELT_LIBCL_PROFILE_H
#define KARNOVELT_LIBCL_PROFILE_H

#include <stdint.h>

#include "cryptlib_interface.h"

namespace libcl {

// EntryPoint names each entry point, in the order of CRYPT_ENTRY_POINTS.
enum class EntryPoint {
#define LIBCL_ENTRY_POINT_ID(name, id) id,
  CRYPT_ENTRY_POINTS(LIBCL_ENTRY_POINT_ID)
#undef LIBCL_ENTRY_POINT_ID
};
// NOLINTNEXTLINE(bugprone-macro-parentheses): each expansion is one term of a sum.
#define LIBCL_COUNT_ENTRY_POINT(name, id) +1
inline constexpr int kEntryPointCount = 0 CRYPT_ENTRY_POINTS(LIBCL_COUNT_ENTRY_POINT);
#undef LIBCL_COUNT_ENTRY_POINT

struct Version {
  int major;
  int minor;
  int stepping;
};

inline constexpr Version kReleaseVersion = {3, 4, 9};
#ifdef LIBCL_FUZZ
inline constexpr uint32_t kWriteIterations = 1000;
#else
inline constexpr uint32_t kWriteIterations = 600000;
#endif

#ifdef LIBCL_TEST_PROFILE

// profile_enter runs when |entry| is called, before anything else. It returns
// true when this call must fail without doing anything.
bool profile_enter(EntryPoint entry);
// profile_leave records the outcome of a call and returns |status|.
int profile_leave(EntryPoint entry, int status);
Version profile_version();
uint32_t profile_write_iterations();
bool profile_sync_files();

#else

inline bool profile_enter(EntryPoint) { return false; }
inline int profile_leave(EntryPoint, int status) { return status; }
inline Version profile_version() { return kReleaseVersion; }
inline uint32_t profile_write_iterations() { return kWriteIterations; }
inline bool profile_sync_files() { return true; }

#endif

}  // namespace libcl

#endif  // KARNOVELT_LIBCL_PROFILE_H

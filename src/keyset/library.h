// SPDX-License-Identifier: Apache-2.0
// Finding, loading and qualifying the cryptlib shared library.
#ifndef KARNOVELT_KEYSET_LIBRARY_H
#define KARNOVELT_KEYSET_LIBRARY_H

#include "karnovelt.h"

// CryptlibApi holds the 13 entry points the program calls, in the order in
// which they are resolved.
struct CryptlibApi {
// NOLINTNEXTLINE(bugprone-macro-parentheses): |name| is a declared name, not a value.
#define KARNOVELT_API_MEMBER(name, id) decltype(&::name) name;
  CRYPT_ENTRY_POINTS(KARNOVELT_API_MEMBER)
#undef KARNOVELT_API_MEMBER
};

// library is the handle of the opened cryptlib shared object, or null; only
// load_library and unload_library change it.
extern void *const &library;

// api holds the resolved entry points; complete only after load_library has
// returned 1. Only load_library fills it.
extern const CryptlibApi &api;

// load_library opens |path| (absolute, or a bare name for the system loader)
// into |library| and resolves the 13 entry points into |api|. It returns 1
// when all were found and 0 otherwise. It never closes a handle: one that
// opened but lacks an entry point stays in |library|.
int load_library(const char *path);

// open_cryptlib loads cryptlib from |library_path| or, when that is null,
// by the search beside the executable and then through the system loader;
// initialises it and accepts only releases 3.4.5 and 3.4.9. It returns 1 on
// success and 0 on failure, and prints nothing. |*out_loaded| tells whether a
// complete library was loaded. |*out_initialised| becomes true as soon as
// cryptInit has succeeded, and then the caller must call cryptEnd.
int open_cryptlib(const char *library_path, bool *out_loaded, bool *out_initialised);

// qualify_cryptlib is open_cryptlib for the converter: it writes the one
// fixed line to standard error when nothing could be loaded.
int qualify_cryptlib(const char *library_path, bool *out_initialised);

// unload_library closes |library| when it holds a handle and sets it to
// null; the entry points in |api| are not to be called after that. It is
// valid whether or not anything was loaded, ignores the result and prints
// nothing. The driver's final clean-up calls it last, after cryptEnd.
void unload_library();

#endif  // KARNOVELT_KEYSET_LIBRARY_H

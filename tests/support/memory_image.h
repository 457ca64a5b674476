// SPDX-License-Identifier: Apache-2.0
// A program's whole memory image at its end, for the tests that no secret
// outlives a run: the program is stopped at _exit under gdb, after its
// clean-ups and OpenSSL's own exit handlers, and its memory is taken.
#ifndef KARNOVELT_TESTS_SUPPORT_MEMORY_IMAGE_H
#define KARNOVELT_TESTS_SUPPORT_MEMORY_IMAGE_H

#include <stddef.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "run.h"

namespace test {

// random_hex returns |bytes| random bytes in hexadecimal: a secret of which
// no window occurs anywhere by chance.
std::string random_hex(size_t bytes);

// windows returns windows of 16 bytes of |bytes| every 8 bytes, or |bytes|
// itself when it is no longer: a copy that is partly overwritten, as a freed
// heap block is at its start, is still found.
std::vector<std::string> windows(const std::string &bytes);

// memory_segments returns the memory that a core file holds, its loadable
// segments one after another, without its notes: the registers at the stop
// are not memory and end with the process.
std::string memory_segments(const std::string &core);

// image_unavailable returns why no memory image can be taken and searched
// here, or null when one can: under the sanitizers their runtime's
// reservations make the image unwieldy, and without gdb none is taken.
inline const char *image_unavailable() {
#ifdef KARNOVELT_SANITIZED
  return "the sanitizer runtime's reservations make the image unwieldy; the plain build runs "
         "this test";
#else
  return access("/usr/bin/gdb", X_OK) != 0 ? "gdb is not installed" : nullptr;
#endif
}

// image_at_exit runs |request|'s program with its arguments under gdb, stops
// it at _exit and returns its memory image, written to |core| on the way;
// |*result| receives what gdb and the program wrote. It fails the test and
// returns "" when no image was taken.
std::string image_at_exit(const RunRequest &request, const std::string &core, RunResult *result);

// Secret is bytes no memory image may hold, and the name a failure gives it.
struct Secret {
  std::string name;
  std::string bytes;
};

// secrets_in returns, for each of |secrets| of which a window is in |image|,
// its name and the offset of the first window found.
std::vector<std::string> secrets_in(const std::string &image, const std::vector<Secret> &secrets);

}  // namespace test

#endif  // KARNOVELT_TESTS_SUPPORT_MEMORY_IMAGE_H

// SPDX-License-Identifier: Apache-2.0
// A keyset published without its record. When a deployment cannot write the
// record of the keyset it has just published (a full or read-only state
// directory), it leaves a mark beside the keyset, in the keyset's directory,
// which only root may write: ".NAME.unrecorded" for the keyset NAME, one
// line "TIME SHA256 WHY". The check then tells such a file from one changed
// outside karnovelt-deploy: the mark names the file's own SHA-256, so a file
// rewritten after it no longer matches it. The next record written for the
// keyset removes the mark.
#ifndef KARNOVELT_RECORDS_UNRECORDED_H
#define KARNOVELT_RECORDS_UNRECORDED_H

#include <stddef.h>

#include <string>

// UnrecordedMark is what the mark holds: when the keyset was published, its
// SHA-256 in lowercase hexadecimal, and why its record could not be written.
struct UnrecordedMark {
  std::string time;
  std::string keyset_sha256;
  std::string why;
};

// mark_unrecorded replaces the mark of the keyset |keyset_name| in its
// directory |dir_fd| with |mark|, mode 0644, WHY made one line and cut to keep
// the mark small. It returns 1, or 0 with one line in |err| of |err_len|
// bytes.
int mark_unrecorded(int dir_fd, const char *keyset_name, const UnrecordedMark &mark, char *err,
                    size_t err_len);

// read_unrecorded reads the mark of the keyset |keyset_name| in |dir_fd| into
// |*out|: a regular file of the effective user's with one link, that no other
// may write, not followed through a link, of that form. It returns 1 when
// there is such a mark, else 0.
int read_unrecorded(int dir_fd, const char *keyset_name, UnrecordedMark *out);

// clear_unrecorded removes the mark of the keyset |keyset_name| in |dir_fd|,
// if there is one; results are ignored.
void clear_unrecorded(int dir_fd, const char *keyset_name);

#endif  // KARNOVELT_RECORDS_UNRECORDED_H

// SPDX-License-Identifier: Apache-2.0
// A keyset published without its record. When a deployment cannot write the
// record of the keyset it has just published (a full or read-only state
// directory), it marks the keyset file itself, through the descriptor it
// sealed the file with, by an extended attribute in the trusted namespace,
// which only root can set, change or read. The check then tells such a file
// from one changed outside karnovelt-deploy: the mark names the file's own
// SHA-256, so a file rewritten in place after it no longer matches it.
#ifndef KARNOVELT_RECORDS_UNRECORDED_H
#define KARNOVELT_RECORDS_UNRECORDED_H

#include <string>

inline constexpr char kUnrecordedAttribute[] = "trusted.karnovelt-deploy.unrecorded";

// UnrecordedMark is what the mark holds: when the keyset was published, its
// SHA-256 in lowercase hexadecimal, and why its record could not be written.
struct UnrecordedMark {
  std::string time;
  std::string keyset_sha256;
  std::string why;
};

// mark_unrecorded sets |mark| on the keyset file |fd|, as "TIME SHA256 WHY"
// with WHY cut to keep the attribute small. It returns 1, or 0 with errno
// set (a file system without extended attributes, one that is full).
int mark_unrecorded(int fd, const UnrecordedMark &mark);

// read_unrecorded reads the mark of the keyset file |fd| into |*out|. It
// returns 1 when the file holds a mark of that form, else 0.
int read_unrecorded(int fd, UnrecordedMark *out);

#endif  // KARNOVELT_RECORDS_UNRECORDED_H

// SPDX-License-Identifier: Apache-2.0
// The one answer of every reader that looks for a file it trusts only under
// a rule (a configuration, the state directory, a record): there, not there,
// or there and refused.
#ifndef KARNOVELT_OS_FILE_STATUS_H
#define KARNOVELT_OS_FILE_STATUS_H

enum class FileStatus {
  ok,       // found and accepted
  missing,  // no such name
  refused,  // there, but refused or unreadable; the reader says why
};

#endif  // KARNOVELT_OS_FILE_STATUS_H

// SPDX-License-Identifier: Apache-2.0
// Where the records live: the state directory, which the caller names,
// holds NAME.json for NAME.conf and NAME.d/X.json for NAME.d/X.conf. The
// directory must pass open_trusted and be root's alone, writable by no other
// account even with the sticky bit; records are replaced atomically, owned
// by root, mode 0644, and a record is read only when no other account can
// have written it.
#ifndef KARNOVELT_RECORDS_STATE_DIRECTORY_H
#define KARNOVELT_RECORDS_STATE_DIRECTORY_H

#include <stddef.h>
#include <time.h>

#include <string>

#include "os/fd.h"
#include "os/file_status.h"
#include "records/record.h"

// The state directory, unless the request names another through the
// environment variable kStateDirVariable.
inline constexpr char kDefaultStateDirectory[] = "/var/lib/karnovelt/deploy";
inline constexpr char kStateDirVariable[] = "KARNOVELT_STATE_DIR";

// open_state_directory opens the directory |path| with open_trusted for the
// effective user, and refuses it unless it is that user's and neither group
// nor others may write it. With |create|, a missing directory (and any
// missing one above it) is made, mode 0755, inside one that passed
// open_trusted. It returns ok with the descriptor in |*out_fd|, missing
// (only without |create|) when there is no such directory, or refused with
// one line, without a newline, in |err| of |err_len| bytes.
FileStatus open_state_directory(const char *path, bool create, UniqueFd *out_fd, char *err,
                                size_t err_len);

// read_record reads the record of the configuration |name| in the state
// directory |dir_fd|, a regular file of one link, the effective user's, that
// neither group nor others may write. It returns ok with |*out| filled,
// missing when there is no record, or refused with one line in |err| (a
// record that does not parse included).
FileStatus read_record(int dir_fd, const std::string &name, DeployRecord *out, char *err,
                       size_t err_len);

// write_record replaces the record of |record.name| in the state directory
// |dir_fd|, making NAME.d when it is missing. It returns 1, or 0 with one
// line in |err|.
int write_record(int dir_fd, const DeployRecord &record, char *err, size_t err_len);

// Attempt is what the deploy program knows of one keyset's attempt.
struct Attempt {
  std::string name;  // NAME or NAME.d/X
  std::string keyset;
  std::string label;
  std::string key;   // the source key's path
  std::string cert;  // the source chain's path
  time_t time = 0;
  bool published = false;
  // With |published|: the keyset file's SHA-256, the chain it was made from,
  // as the deployment held them, and its reload; the time is |time|'s.
  PublishedKeyset keyset_published;
  std::string line;  // the line printed for this keyset
};

// record_attempt writes the record of |attempt| into the state directory
// |state_path|, made when it is missing. A published attempt records
// |attempt.keyset_published|; a failed one keeps the published fields of the
// record it replaces. The caller holds the keyset's lock, so that no other
// attempt replaces the record between its read and its replacement (an
// attempt that failed before it had the lock is recorded without it). It
// returns 1, or 0 with one line in |err|.
int record_attempt(const char *state_path, const Attempt &attempt, char *err, size_t err_len);

#endif  // KARNOVELT_RECORDS_STATE_DIRECTORY_H

// SPDX-License-Identifier: Apache-2.0
// Where the records live: the state directory, which the caller names,
// holds NAME.json for NAME.conf and NAME.d/X.json for NAME.d/X.conf. The directory and every one
// above it must be beyond the reach of every account but root (safe_path); records are replaced
// atomically, owned by root, mode 0644.
#ifndef KARNOVELT_RECORDS_STATE_DIRECTORY_H
#define KARNOVELT_RECORDS_STATE_DIRECTORY_H

#include <stddef.h>
#include <time.h>

#include <string>

#include "records/record.h"

// The state directory, unless the request names another through the
// environment variable kStateDirVariable.
inline constexpr char kDefaultStateDirectory[] = "/var/lib/karnovelt/deploy";
inline constexpr char kStateDirVariable[] = "KARNOVELT_STATE_DIR";

enum class StateStatus { ok, missing, refused };

// open_state_directory opens the directory |path|. With |create|, a missing
// directory (and any missing one above it) is made, mode 0755. It tests the
// path with safe_path for the effective user and the open directory with
// fstat. It returns ok with the descriptor in |*out_fd|, missing (only
// without |create|) when there is no such directory, or refused with one
// line, without a newline, in |err| of |err_len| bytes.
StateStatus open_state_directory(const char *path, bool create, int *out_fd, char *err,
                                 size_t err_len);

// read_record reads the record of the configuration |name| in the state
// directory |dir_fd|. It returns ok with |*out| filled, missing when there is
// no record, or refused with one line in |err| (a record that does not parse
// included).
StateStatus read_record(int dir_fd, const std::string &name, DeployRecord *out, char *err,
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
  std::string line;  // the line printed for this keyset
};

// record_attempt writes the record of |attempt| into the state directory
// |state_path|, made when it is missing. A published attempt describes the
// keyset now at |attempt.keyset| and the chain at |attempt.cert|; a failed
// one keeps the published fields of the record it replaces. The caller holds
// the keyset's lock, so that no other attempt replaces the record between its
// read and its replacement. It returns 1, or 0 with one line in |err|.
int record_attempt(const char *state_path, const Attempt &attempt, char *err, size_t err_len);

#endif  // KARNOVELT_RECORDS_STATE_DIRECTORY_H

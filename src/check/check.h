// SPDX-License-Identifier: Apache-2.0
// The check of deployed keysets, in the monitoring-plugin convention: each
// keyset gets a state and a reason, and the worst state decides the exit
// status (OK < WARNING < UNKNOWN < CRITICAL).
//
// A keyset is OK when its directory passes the deployment's rule, it is a
// regular file whose SHA-256 equals its record's, it opens through the
// toolkit (read-only, its label and password), the last attempt published,
// the source chain (where it still exists) equals the deployed chain, and the
// leaf expires later than warn_days from now. WARNING: the leaf expires
// within warn_days. CRITICAL: expired, the last attempt failed, "published,
// reload failed" (or not finished) until an attempt publishes and reloads,
// "renewed but not deployed" (the source holds a newer certificate), "changed
// outside karnovelt-deploy" (the file differs from its record) unless the
// deployment that published it marked it as unrecorded (the reason then says
// why the record is missing), missing, does not open, its directory refused.
// UNKNOWN: no record yet, a configuration that is refused, a record or source
// chain that cannot be read, a keyset that cannot be proved to open or not
// (keyset-proof could not be found, run or finish).
#ifndef KARNOVELT_CHECK_CHECK_H
#define KARNOVELT_CHECK_CHECK_H

#include <time.h>

#include <string>
#include <vector>

#include "os/fd.h"
#include "records/record.h"

// The values are the exit statuses of the convention.
enum class KeysetState { ok = 0, warning = 1, critical = 2, unknown = 3 };

// state_name returns "OK", "WARNING", "CRITICAL" or "UNKNOWN".
const char *state_name(KeysetState state);

// worse returns true when |a| is worse than |b|.
bool worse(KeysetState a, KeysetState b);

// CheckTarget is what the configuration says of one keyset.
struct CheckTarget {
  std::string name;  // NAME or NAME.d/X
  std::string keyset;
  std::string label;
  std::string password_file;
  std::string library;  // empty: the search
  unsigned warn_days = 14;
};

// CheckResult is one keyset's outcome. |keyset| is empty when a refused
// configuration did not tell it; |record| is meaningful with |has_record|.
struct CheckResult {
  std::string name;
  std::string keyset;
  std::string label;
  KeysetState state = KeysetState::unknown;
  std::string reason;
  bool has_record = false;
  DeployRecord record;
};

// StateSource is where the check finds records: the state directory's
// descriptor, or none with |refusal| empty when the directory does not exist
// (no record anywhere) or with the line that refused it.
struct StateSource {
  UniqueFd dir_fd;
  std::string refusal;
};

// ProofProgram is keyset-proof, which proves that a keyset opens, as the
// deploy program found it: its path, or none with the line that says why.
struct ProofProgram {
  std::string path;
  std::string missing;
};

// check_keyset checks |target| against its record at |now| into |*out|. It
// reads the keyset and the source chain, and has |proof| open the keyset
// with its password; it changes nothing.
void check_keyset(const StateSource &state, const ProofProgram &proof, const CheckTarget &target,
                  time_t now, CheckResult *out);

// refused_configuration fills |*out| for the configuration |name| that was
// refused with |line|: UNKNOWN.
void refused_configuration(const std::string &name, const std::string &line, CheckResult *out);

// drop_repeated keeps of the results of one configuration only the first,
// so that each keyset is reported once however often it was asked for
// (NAME twice, or NAME and NAME.d/X).
void drop_repeated(std::vector<CheckResult> *results);

// sort_worst_first orders |*results| by state, the worst first, then by
// name.
void sort_worst_first(std::vector<CheckResult> *results);

// worst_state returns the worst state of |results|, OK for none.
KeysetState worst_state(const std::vector<CheckResult> &results);

// check_line returns the line printed for |result|, with its newline:
// "STATE NAME KEYSET: REASON", without KEYSET when it is not known.
std::string check_line(const CheckResult &result);

// check_json returns |results| as a JSON array, one element a line: the
// record's members (null where there is no record) and "state" (0 to 3) and
// "reason".
std::string check_json(const std::vector<CheckResult> &results);

#endif  // KARNOVELT_CHECK_CHECK_H

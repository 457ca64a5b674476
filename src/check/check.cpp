// SPDX-License-Identifier: Apache-2.0
#include "check/check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "os/digest.h"
#include "os/fd.h"
#include "os/files.h"
#include "proof/proof_client.h"
#include "records/json.h"
#include "records/state_directory.h"
#include "records/summary.h"
#include "records/unrecorded.h"

namespace {

// Judges whether a deployed keyset file is still the one recorded, opens, matches its source chain
// and has not expired, and renders the verdicts. check_keyset reads the record and, when it is of
// the same keyset, lets check_record run the separate checks. They report into one shared
// Findings, which conclude turns into a single state and reason. The descriptor that check_file
// opened and hashed is handed on to check_opens, so both look at the same file. The remaining
// functions drop repeated results, sort them, find the worst state and print them as lines or
// JSON.
constexpr long kSecondsPerDay = 86400;

// rank orders the states from best to worst.
int rank(KeysetState state) {
  // Unknown ranks below critical, so a fault that was found outweighs a question that could not be
  // answered. A value outside the enumerators ranks with critical.
  switch (state) {
    case KeysetState::ok:
      return 0;
    case KeysetState::warning:
      return 1;
    case KeysetState::unknown:
      return 2;
    case KeysetState::critical:
      return 3;
  }
  return 3;
}

// One fault and its part of the reason. The text carries no separator, because conclude adds them.
struct Problem {
  KeysetState state;
  std::string text;
};

// Findings collects what is wrong with one keyset, in the order found.
struct Findings {
  std::vector<Problem> problems;

  void add(KeysetState state, std::string text) { problems.push_back({state, std::move(text)}); }
  // conclude gives |*out| the worst state and the reason: every problem,
  // the worst first, joined by "; ". A problem that quotes a line ends with
  // its period, which gives way to the "; " after it.
  void conclude(CheckResult *out) {
    // The sort is stable, so problems of equal state keep the order in which the checks found
    // them.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const Problem &a, const Problem &b) { return worse(a.state, b.state); });
    out->state = KeysetState::ok;
    out->reason.clear();
    for (const Problem &problem : problems) {
      if (worse(problem.state, out->state)) {
        out->state = problem.state;
      }
      // A critical "x." followed by a warning "y." gives "x; y.", so only the last period stays.
      if (!out->reason.empty() && out->reason.back() == '.') {
        out->reason.pop_back();
      }
      out->reason += (out->reason.empty() ? "" : "; ") + problem.text;
    }
  }
};

std::string days_text(time_t end, time_t now) {
  // The division drops the part day: 36 hours give "1 days" and anything under 24 hours gives "0
  // days".
  return std::to_string(static_cast<long>((end - now) / kSecondsPerDay)) + " days";
}

// check_file tests the keyset file against its record, through its
// directory once that passes the deployment's rule. It returns the open file
// for check_opens, or none. |*out_unrecorded| tells that the file is the one
// a deployment published and marked when it could not write the record: the
// record's published members are then of an earlier keyset.
UniqueFd check_file(const CheckTarget &target, const DeployRecord &record, Findings *findings,
                    bool *out_unrecorded) {
  *out_unrecorded = false;
  // The path must hold a slash. "/k/a" splits into "/k" and "a"; "/a" has its slash at 0 and needs
  // "/" spelled out, as the substring would be empty.
  size_t slash = target.keyset.rfind('/');
  std::string directory = slash == 0 ? "/" : target.keyset.substr(0, slash);
  char why[1024];
  UniqueFd dir_fd(open_trusted_directory(directory.c_str(), geteuid(), why, sizeof(why)));
  if (!dir_fd.valid()) {
    findings->add(KeysetState::critical, std::string("its directory is refused: ") + why);
    // The descriptor is invalid here, which the caller reads as no file to open.
    return dir_fd;
  }
  struct stat status;
  // The name is looked up in the directory descriptor that was just checked, so the directory's
  // path is not resolved a second time.
  UniqueFd fd(open_regular(dir_fd.get(), target.keyset.c_str() + slash + 1, O_RDONLY, &status));
  if (!fd.valid()) {
    findings->add(KeysetState::critical,
                  errno == ENOENT ? std::string("keyset missing")
                  : errno == ELOOP || errno == EINVAL
                      ? std::string("keyset is not a regular file")
                      : std::string("keyset cannot be opened (") + strerror(errno) + ")");
    return fd;
  }
  char digest[kSha256HexSize];
  // Neither an unreadable nor a changed file ends the check: the descriptor is still returned, so
  // the reason can also say whether the toolkit opens it. Without a published record there is no
  // digest to compare with.
  if (sha256_fd_hex(fd.get(), digest) != 1) {
    findings->add(KeysetState::critical,
                  std::string("keyset cannot be read (") + strerror(errno) + ")");
  } else if (record.has_published && record.published.keyset_sha256 != digest) {
    // The mark counts only when its own digest equals that of the file. A mark left from another
    // keyset explains nothing, and the file is then reported as changed.
    UnrecordedMark mark;
    *out_unrecorded =
        read_unrecorded(dir_fd.get(), target.keyset.c_str() + slash + 1, &mark) == 1 &&
        mark.keyset_sha256 == digest;
    findings->add(KeysetState::critical,
                  *out_unrecorded ? "published at " + mark.time +
                                        ", but its record could not be written: " + mark.why
                                  : std::string("changed outside karnovelt-deploy"));
  }
  return fd;
}

// check_opens has keyset-proof open the keyset file |fd| through the
// toolkit: the file opened is the file hashed. The library it is to load is
// held to the deployment's rule first.
void check_opens(const CheckTarget &target, const ProofProgram &proof, const UniqueFd &fd,
                 Findings *findings) {
  const std::string &library = target.library;
  char why[1024];
  // The temporary descriptor closes at the end of the condition; only the outcome of the test is
  // wanted. An empty library name skips it.
  if (!library.empty() &&
      !UniqueFd(open_trusted_regular(library.c_str(), geteuid(), why, sizeof(why))).valid()) {
    findings->add(KeysetState::critical, std::string("does not open: ") + why);
    return;
  }
  if (proof.path.empty()) {
    // Without the proof program nothing is known against the keyset, hence unknown and not
    // critical.
    findings->add(KeysetState::unknown, "cannot be proved to open: " + proof.missing);
    return;
  }
  // Tells two failures apart: with an answer, the keyset was tried and did not open, which is
  // critical; without one, the attempt itself failed and the state is unknown.
  bool answered = false;
  // Holds bare pointers into |target| and the number of a descriptor that |fd| still owns, so both
  // must outlive the call.
  KeysetToProve to_prove{fd.get(), target.label.c_str(), target.password_file.c_str(),
                         library.c_str()};
  if (prove_keyset_opens(proof.path.c_str(), to_prove, &answered, why, sizeof(why)) != 1) {
    findings->add(answered ? KeysetState::critical : KeysetState::unknown,
                  std::string(answered ? "does not open: " : "cannot be proved to open: ") + why);
  }
}

// check_source compares the client's current chain, where it still exists,
// with the chain deployed.
void check_source(const DeployRecord &record, Findings *findings) {
  CertificateSummary source;
  char why[1024];
  FileStatus read = summarise_chain_file(record.cert.c_str(), &source, why, sizeof(why));
  if (read == FileStatus::refused) {
    findings->add(KeysetState::unknown, std::string("the source chain cannot be read: ") + why);
  }
  // A refused file has been reported above. Any other status than ok, such as a missing source,
  // passes in silence, because the source need not exist any more.
  if (read != FileStatus::ok) {
    return;
  }
  const CertificateSummary &deployed = record.published.chain;
  // Only the digests decide whether the chains differ; the dates below merely choose the wording.
  if (source.chain_sha256 == deployed.chain_sha256) {
    return;
  }
  time_t source_start = 0;
  time_t deployed_start = 0;
  // Both times must parse and the source must start strictly later to be called a renewal. An
  // equal or earlier start, or an unreadable time, gets the plain message, which is just as
  // critical.
  if (parse_time(source.not_before, &source_start) == 1 &&
      parse_time(deployed.not_before, &deployed_start) == 1 && source_start > deployed_start) {
    findings->add(
        KeysetState::critical,
        "renewed but not deployed: the source holds a certificate valid from " + source.not_before);
  } else {
    findings->add(KeysetState::critical, "the source chain differs from the deployed chain");
  }
}

void check_expiry(const DeployRecord &record, unsigned warn_days, time_t now, Findings *findings) {
  const std::string &not_after = record.published.chain.not_after;
  time_t end = 0;
  if (parse_time(not_after, &end) != 1) {
    findings->add(KeysetState::unknown, "the record's notAfter cannot be read");
    return;
  }
  // A certificate whose end equals |now| already counts as expired, so the subtraction below is
  // above zero.
  if (end <= now) {
    findings->add(KeysetState::critical, "expired at " + not_after);
    return;
  }
  // The limit is inclusive: with |warn_days| at 14, an end exactly 1209600 seconds away warns and
  // one a second later does not.
  if (end - now <= static_cast<time_t>(warn_days) * kSecondsPerDay) {
    findings->add(KeysetState::warning, "expires at " + not_after + ", in " + days_text(end, now) +
                                            " (warn_days " + std::to_string(warn_days) + ")");
  }
}

// check_record concludes from a record of the target's keyset, in the
// order of the reasons: the file, the source, the last attempt, the toolkit,
// the expiry.
// A record that a later publication could not replace tells nothing of the
// keyset there: only the file and the toolkit are asked.
void check_record(const ProofProgram &proof, const CheckTarget &target, const DeployRecord &record,
                  time_t now, Findings *findings) {
  bool unrecorded = false;
  // This runs first because it sets |unrecorded|, which decides which of the checks below apply.
  UniqueFd fd = check_file(target, record, findings, &unrecorded);
  if (!record.has_published) {
    findings->add(KeysetState::critical, "never published");
  } else if (!unrecorded) {
    check_source(record, findings);
  }
  if (!unrecorded && !record.attempt.published) {
    findings->add(KeysetState::critical,
                  "last attempt failed at " + record.attempt.time + ": " + record.attempt.line);
  }
  if (!unrecorded && record.has_published && reload_failed(record.published)) {
    // A reload that is still pending is also critical, but is worded apart. The attempt's line is
    // added only when the reload failed and that last attempt did publish; otherwise the line
    // belongs to a later failed attempt and was quoted above.
    bool pending = record.published.reload == ReloadOutcome::pending;
    findings->add(
        KeysetState::critical,
        std::string(pending ? "published, reload not finished" : "published, reload failed") +
            (!pending && record.attempt.published ? ": " + record.attempt.line : ""));
  }
  // When there is no descriptor, check_file has already given the reason.
  if (fd.valid()) {
    check_opens(target, proof, fd, findings);
  }
  if (!unrecorded && record.has_published) {
    check_expiry(record, target.warn_days, now, findings);
  }
}

// text_or_null is |text| as a JSON string, or null when it is empty.
Json text_or_null(const std::string &text) { return text.empty() ? Json() : Json(text); }

Json result_document(const CheckResult &result) {
  Json out;
  // A result with a record starts from the record's own document. Without one, the identity
  // members are filled from the result and the rest are written as nulls, so the keys are still
  // present.
  if (result.has_record) {
    out = record_document(result.record);
  } else {
    out = Json::object();
    out["name"] = text_or_null(result.name);
    out["keyset"] = text_or_null(result.keyset);
    out["label"] = text_or_null(result.label);
    for (const char *key : {"key", "cert", "attempt", "published"}) {
      out[key] = Json();
    }
  }
  // The state goes out as the enumerator's number, so renumbering KeysetState would change the
  // JSON; the order in rank is separate from it.
  out["state"] = static_cast<int>(result.state);
  out["reason"] = text_or_null(result.reason);
  return out;
}

}  // namespace

const char *state_name(KeysetState state) {
  switch (state) {
    case KeysetState::ok:
      return "OK";
    case KeysetState::warning:
      return "WARNING";
    case KeysetState::critical:
      return "CRITICAL";
    case KeysetState::unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

// Equal states are not worse than each other, which the sorts here need from their comparison.
bool worse(KeysetState a, KeysetState b) { return rank(a) > rank(b); }

void check_keyset(const StateSource &state, const ProofProgram &proof, const CheckTarget &target,
                  time_t now, CheckResult *out) {
  *out = CheckResult();
  // The identity is copied before anything is read, so a result without a record still names its
  // keyset.
  out->name = target.name;
  out->keyset = target.keyset;
  out->label = target.label;
  Findings findings;
  DeployRecord record;
  char why[1024];
  // With neither a refusal nor an open state directory, this stays missing and reads as "no record
  // yet". After a refusal it also stays missing, and the test of |refusal| below prevents a second
  // reason.
  FileStatus found = FileStatus::missing;
  if (!state.refusal.empty()) {
    findings.add(KeysetState::unknown, "the state directory is refused: " + state.refusal);
  } else if (state.dir_fd.valid()) {
    found = read_record(state.dir_fd.get(), target.name, &record, why, sizeof(why));
  }
  if (found == FileStatus::refused) {
    findings.add(KeysetState::unknown, std::string("the record cannot be read: ") + why);
  } else if (found == FileStatus::missing && state.refusal.empty()) {
    findings.add(KeysetState::unknown, "no record yet");
  } else if (found == FileStatus::ok && record.keyset != target.keyset) {
    // The record is looked up by name, so it may describe another path. Its digests and dates
    // would then say nothing of this file.
    findings.add(KeysetState::unknown,
                 "no record yet of this keyset (the record is of " + record.keyset + ")");
  } else if (found == FileStatus::ok) {
    out->has_record = true;
    out->record = record;
    check_record(proof, target, record, now, &findings);
  }
  findings.conclude(out);
  time_t end = 0;
  // An ok state leaves the reason empty, since the checks add no problem of that state. The
  // publication and expiry times fill it instead.
  if (out->state == KeysetState::ok && parse_time(record.published.chain.not_after, &end) == 1) {
    out->reason = "published at " + record.published.time + "; expires at " +
                  record.published.chain.not_after + ", in " + days_text(end, now);
  }
}

void refused_configuration(const std::string &name, const std::string &line, CheckResult *out) {
  *out = CheckResult();
  out->name = name;
  // Set directly, with no Findings. The keyset stays empty, and check_line leaves it out.
  out->state = KeysetState::unknown;
  out->reason = "configuration refused: " + line;
}

void drop_repeated(std::vector<CheckResult> *results) {
  std::set<std::string> seen;
  // insert reports false for a name already seen, so the first result of each name stays. After
  // sort_worst_first that would be the worst one, so the order of the two calls matters.
  std::erase_if(*results,
                [&seen](const CheckResult &result) { return !seen.insert(result.name).second; });
}

void sort_worst_first(std::vector<CheckResult> *results) {
  std::stable_sort(results->begin(), results->end(),
                   [](const CheckResult &a, const CheckResult &b) {
                     // Results of equal state go by name, which makes the order independent of how
                     // they were gathered, once names are unique.
                     if (a.state != b.state) {
                       return worse(a.state, b.state);
                     }
                     return a.name < b.name;
                   });
}

KeysetState worst_state(const std::vector<CheckResult> &results) {
  // An empty list counts as ok.
  KeysetState worst = KeysetState::ok;
  for (const CheckResult &result : results) {
    if (worse(result.state, worst)) {
      worst = result.state;
    }
  }
  return worst;
}

std::string check_line(const CheckResult &result) {
  std::string line = state_name(result.state);
  line += " " + result.name;
  if (!result.keyset.empty()) {
    line += " " + result.keyset;
  }
  // A full line reads "CRITICAL web /k/a: keyset missing".
  line += ": " + result.reason + "\n";
  return line;
}

std::string check_json(const std::vector<CheckResult> &results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); i++) {
    // The comma goes before each later element, so none trails the last. An empty list gives "["
    // and "]" on two lines, still a valid array.
    out += i == 0 ? "\n" : ",\n";
    out += json_text(result_document(results[i]));
  }
  out += "\n]\n";
  return out;
}

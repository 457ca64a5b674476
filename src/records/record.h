// SPDX-License-Identifier: Apache-2.0
// The record of a keyset's deployments: what the last attempt did and, for
// the keyset last published, what it holds, so that a monitor can tell
// whether every service holds the certificate it should without reading the
// keyset's format or its key. Records hold no secret.
//
// One record is one line of JSON, its members always in this order:
//   {"name":NAME,"keyset":PATH,"label":LABEL,"key":PATH,"cert":PATH,
//    "attempt":{"time":TIME,"result":"published"|"failed","line":LINE},
//    "published":null|{"time":TIME,"keyset_sha256":HEX,
//      "public_key_sha256":HEX,"chain_sha256":[HEX,...],"subject":DN,
//      "issuer":DN,"serial":SERIAL,"not_before":TIME,"not_after":TIME,
//      "reload":"none"|"pending"|"done"|"failed"}}
// TIME is RFC 3339 in UTC to the second ("2025-03-01T12:00:00Z"), HEX a
// SHA-256 in 64 lowercase hexadecimal digits, DN a name in the one-line form
// of RFC 2253 (as `openssl x509 -nameopt RFC2253` prints it), SERIAL the
// certificate's serial number in lowercase hexadecimal, two digits a byte
// (with a leading '-' when negative). "published" is null until a first
// attempt has published; a failed attempt keeps it as it was. "reload" is
// "pending" from the publication until its reload has run, and missing from
// records written before records told it.
#ifndef KARNOVELT_RECORDS_RECORD_H
#define KARNOVELT_RECORDS_RECORD_H

#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The largest record read, in bytes.
inline constexpr size_t kMaxRecordLen = 1 << 20;
// The longest subject or issuer a record holds, in bytes of its RFC 2253
// form. RFC 2253 escapes every byte outside printable ASCII, so JSON at most
// doubles a name (a backslash for each backslash): two names take at most a
// sixteenth of a record, and leave room for its paths and its line.
inline constexpr size_t kMaxDnTextLen = 16384;
static_assert(kMaxDnTextLen * 4 <= kMaxRecordLen / 16);
// "YYYY-MM-DDTHH:MM:SSZ" and its NUL.
inline constexpr size_t kTimeTextSize = 21;

// CertificateSummary describes a certificate chain, leaf first: the SHA-256
// of each certificate's DER and of the leaf's SubjectPublicKeyInfo, and the
// leaf's names, serial and validity.
struct CertificateSummary {
  std::vector<std::string> chain_sha256;
  std::string public_key_sha256;
  std::string subject;
  std::string issuer;
  std::string serial;
  std::string not_before;
  std::string not_after;
};

// What became of the reload configured for a published keyset.
enum class ReloadOutcome {
  unknown,  // the record does not say: it was written before records told it
  none,     // none is configured
  pending,  // not run yet, or the run ended before it could tell
  done,     // it ran and exited with status 0
  failed,   // it could not be run, or did not exit with status 0 in time
};

// PublishedKeyset is the keyset last published: when, the SHA-256 of the
// file, its chain, and what became of its reload.
struct PublishedKeyset {
  std::string time;
  std::string keyset_sha256;
  CertificateSummary chain;
  ReloadOutcome reload = ReloadOutcome::unknown;
};

// reload_failed returns true when the reload of |published| did not do its
// work: it failed, or the run that published it ended before it could tell.
bool reload_failed(const PublishedKeyset &published);

struct AttemptOutcome {
  std::string time;
  bool published = false;  // the result: "published", else "failed"
  std::string line;        // the line printed for this keyset
};

// DeployRecord is one record. |name| is the configuration's name: NAME for
// NAME.conf, NAME.d/X for NAME.d/X.conf.
struct DeployRecord {
  std::string name;
  std::string keyset;
  std::string label;
  std::string key;
  std::string cert;
  AttemptOutcome attempt;
  bool has_published = false;
  PublishedKeyset published;
};

// last_attempt_failed returns true when the last attempt of |record|
// failed, or published a keyset whose reload failed.
bool last_attempt_failed(const DeployRecord &record);

// record_json returns |record| as its line of JSON, with the newline.
std::string record_json(const DeployRecord &record);

// summary_json returns |summary| as one JSON object, without a newline: the
// members of a record's "published" object but "time" and "keyset_sha256",
// in the same order and form.
std::string summary_json(const CertificateSummary &summary);

// record_document returns |record| as the JSON object that record_json
// writes: the check's report extends it.
nlohmann::ordered_json record_document(const DeployRecord &record);

// parse_record reads the |len| bytes at |text| as a record into |*out|: every
// member present with its type and form, no other member, a published
// attempt's time equal to the published keyset's. It returns 1, or 0 with one
// line, without a newline, in |err| of |err_len| bytes.
int parse_record(const char *text, size_t len, DeployRecord *out, char *err, size_t err_len);

// format_time writes |when| as RFC 3339 in UTC into |out|. It returns 1, or 0
// for a time outside the years 0 to 9999.
int format_time(time_t when, char (&out)[kTimeTextSize]);

// parse_time reads a time in format_time's form into |*out|. It returns 1, or
// 0 for any other text, a date that does not exist included.
int parse_time(const std::string &text, time_t *out);

// valid_record_name returns true for the name of a configuration, NAME or
// NAME.d/X (valid_configuration_name).
bool valid_record_name(const std::string &name);

#endif  // KARNOVELT_RECORDS_RECORD_H

// SPDX-License-Identifier: Apache-2.0
#include "records/record.h"

#include <stdio.h>
#include <string.h>

#include "config/config_names.h"
#include "os/digest.h"
#include "records/json.h"

namespace {

// The words of "reload", in the order of ReloadOutcome after unknown.
constexpr const char *kReloadTexts[] = {"none", "pending", "done", "failed"};

// ReloadOutcome::unknown has no word and would index -1, so a caller must rule it out first, as
// published_document does. The other values sit one above their index: pending is 2 and finds
// kReloadTexts[1].
const char *reload_text(ReloadOutcome reload) { return kReloadTexts[static_cast<int>(reload) - 1]; }

// put_summary adds the members that describe a chain to |*out|: those of a
// published keyset's object after its time and its digest.
void put_summary(const CertificateSummary &chain, Json *out) {
  (*out)["public_key_sha256"] = chain.public_key_sha256;
  (*out)["chain_sha256"] = chain.chain_sha256;
  (*out)["subject"] = chain.subject;
  (*out)["issuer"] = chain.issuer;
  (*out)["serial"] = chain.serial;
  (*out)["not_before"] = chain.not_before;
  (*out)["not_after"] = chain.not_after;
}

// The statements run in the order the members appear in the text, because a Json keeps insertion
// order; moving one changes the record's line.
Json published_document(const PublishedKeyset &published) {
  Json out = Json::object();
  out["time"] = published.time;
  out["keyset_sha256"] = published.keyset_sha256;
  put_summary(published.chain, &out);
  // An unknown outcome is left out, not written as a word, so a record read without "reload" is
  // written back without it and read_published accepts it again.
  if (published.reload != ReloadOutcome::unknown) {
    out["reload"] = reload_text(published.reload);
  }
  return out;
}

// member returns the member |key| of |object|, or null when it has none.
const Json *member(const Json &object, const char *key) {
  // find does not throw on a missing key, which matters in a build without exceptions. The pointer
  // returned leads into |object| and lasts only while that object is alive and unchanged.
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Fields checks the members of one object against the names it must have,
// and reads them out; the first fault is kept in |fault|.
struct Fields {
  const Json &object;
  // A prefix for the fault's text: with "published." a missing serial reads "published.serial:
  // missing".
  const char *where;
  std::string fault;

  // The result is always false, so a check can end in "|| fail(...)". A later call keeps the
  // earlier text, which lets an outer check fail again after an inner one without hiding the first
  // cause.
  bool fail(const std::string &key, const char *what) {
    if (fault.empty()) {
      fault = where + key + ": " + what;
    }
    return false;
  }
  // exactly tests that the object has the |count| keys and no other.
  bool exactly(const char *const *names, size_t count) {
    // An array or a string in the object's place is refused here, before its members are looked
    // up.
    if (!object.is_object()) {
      return fail("", "not an object");
    }
    for (auto item = object.begin(); item != object.end(); ++item) {
      bool known = false;
      for (size_t i = 0; i < count; i++) {
        known = known || item.key() == names[i];
      }
      if (!known) {
        return fail(item.key(), "unknown member");
      }
    }
    // The loop above refuses strangers and this one refuses gaps. Once both pass, callers may
    // dereference member() for any of |names| without a null test.
    for (size_t i = 0; i < count; i++) {
      if (member(object, names[i]) == nullptr) {
        return fail(names[i], "missing");
      }
    }
    return true;
  }
  bool string(const char *key, std::string *out) {
    const Json *value = member(object, key);
    // get_ptr gives null for a value of another type instead of throwing, so a number where text
    // belongs becomes an ordinary fault.
    const std::string *text = value != nullptr ? value->get_ptr<const std::string *>() : nullptr;
    if (text == nullptr) {
      return fail(key, "not a string");
    }
    *out = *text;
    return true;
  }
  bool nonempty(const char *key, std::string *out) {
    return string(key, out) && (!out->empty() || fail(key, "empty"));
  }
  bool absolute(const char *key, std::string *out) {
    // For an empty string, [0] is the terminating NUL, so an empty path fails this test without a
    // separate check.
    return string(key, out) && ((*out)[0] == '/' || fail(key, "not an absolute path"));
  }
  bool time(const char *key, std::string *out) {
    // The parsed value is dropped: the call only proves the form, and the record keeps the text.
    time_t ignored = 0;
    return string(key, out) && (parse_time(*out, &ignored) == 1 || fail(key, "not a UTC time"));
  }
  bool sha256(const std::string &text, const char *key) {
    // kSha256HexSize counts the terminating NUL, which a std::string's size does not.
    bool hex = text.size() == kSha256HexSize - 1 &&
               text.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex || fail(key, "not a lowercase SHA-256");
  }
  bool sha256(const char *key, std::string *out) { return string(key, out) && sha256(*out, key); }
  bool serial(const char *key, std::string *out) {
    if (!string(key, out)) {
      return false;
    }
    // A leading '-' is skipped and at least one digit must follow: "-0a" has size 3 against 1 and
    // passes, while "-" alone has 1 against 1 and fails, as does the empty string.
    size_t digits = !out->empty() && (*out)[0] == '-' ? 1 : 0;
    bool hex = out->size() > digits &&
               out->find_first_not_of("0123456789abcdef", digits) == std::string::npos;
    return hex || fail(key, "not a lowercase hexadecimal number");
  }
  bool reload(const char *key, ReloadOutcome *out) {
    std::string text;
    if (!string(key, &text)) {
      return false;
    }
    // This reverses reload_text: "done" is found at index 2 and becomes value 3. No word leads to
    // unknown, which only a missing member leaves in place.
    for (size_t i = 0; i < sizeof(kReloadTexts) / sizeof(kReloadTexts[0]); i++) {
      if (text == kReloadTexts[i]) {
        *out = static_cast<ReloadOutcome>(i + 1);
        return true;
      }
    }
    return fail(key, "not one of \"none\", \"pending\", \"done\" and \"failed\"");
  }
  // Digests are appended, so |*out| must start empty. A fault part of the way through leaves the
  // earlier ones there; parse_record then drops the whole record.
  bool chain(const char *key, std::vector<std::string> *out) {
    const Json *value = member(object, key);
    if (value == nullptr || !value->is_array() || value->empty()) {
      return fail(key, "not a list of certificates");
    }
    for (const Json &item : *value) {
      const std::string *text = item.get_ptr<const std::string *>();
      if (text == nullptr || !sha256(*text, key)) {
        return fail(key, "not a lowercase SHA-256");
      }
      out->push_back(*text);
    }
    return true;
  }
};

bool read_attempt(const Json &object, AttemptOutcome *out, std::string *fault) {
  static const char *const kNames[] = {"time", "result", "line"};
  Fields fields{object, "attempt.", {}};
  std::string result;
  // The && chain stops at the first fault, so exactly comes first and the later reads find their
  // members present.
  bool read = fields.exactly(kNames, 3) && fields.time("time", &out->time) &&
              fields.string("result", &result) && fields.string("line", &out->line);
  if (read && result != "published" && result != "failed") {
    read = fields.fail("result", "neither \"published\" nor \"failed\"");
  }
  out->published = result == "published";
  *fault = fields.fault;
  return read;
}

bool read_published(const Json &object, PublishedKeyset *out, std::string *fault) {
  static const char *const kNames[] = {
      "time",   "keyset_sha256", "public_key_sha256", "chain_sha256", "subject",
      "issuer", "serial",        "not_before",        "not_after",    "reload"};
  Fields fields{object, "published.", {}};
  CertificateSummary &chain = out->chain;
  // Records written before records told the reload's outcome have no
  // "reload"; the others must name one.
  const Json *reload = member(object, "reload");
  // "reload" must stay last in kNames: when it is absent the count drops from 10 to 9, which cuts
  // off just that name. A "reload" that is present but null still counts as present and fails as
  // not a string.
  size_t names = sizeof(kNames) / sizeof(kNames[0]) - (reload == nullptr ? 1 : 0);
  bool read = fields.exactly(kNames, names) && fields.time("time", &out->time) &&
              fields.sha256("keyset_sha256", &out->keyset_sha256) &&
              fields.sha256("public_key_sha256", &chain.public_key_sha256) &&
              fields.chain("chain_sha256", &chain.chain_sha256) &&
              fields.string("subject", &chain.subject) && fields.string("issuer", &chain.issuer) &&
              fields.serial("serial", &chain.serial) &&
              fields.time("not_before", &chain.not_before) &&
              fields.time("not_after", &chain.not_after) &&
              (reload == nullptr || fields.reload("reload", &out->reload));
  *fault = fields.fault;
  return read;
}

bool read_record(const Json &object, DeployRecord *out, std::string *fault) {
  static const char *const kNames[] = {"name", "keyset",  "label",    "key",
                                       "cert", "attempt", "published"};
  Fields fields{object, "", {}};
  bool read = fields.exactly(kNames, sizeof(kNames) / sizeof(kNames[0])) &&
              fields.nonempty("name", &out->name) &&
              (valid_record_name(out->name) || fields.fail("name", "not a configuration's name")) &&
              fields.absolute("keyset", &out->keyset) && fields.nonempty("label", &out->label) &&
              fields.absolute("key", &out->key) && fields.absolute("cert", &out->cert);
  *fault = fields.fault;
  if (!read || !read_attempt(*member(object, "attempt"), &out->attempt, fault)) {
    return false;
  }
  // exactly has already proved that the member exists, so the dereference holds; a JSON null is a
  // value here and means that nothing has been published yet.
  const Json &published = *member(object, "published");
  out->has_published = !published.is_null();
  if (out->has_published && !read_published(published, &out->published, fault)) {
    return false;
  }
  // After a failed attempt the published keyset may carry an older time, so only a published
  // attempt is compared. Comparing text suffices, since parse_time accepts a single spelling of
  // each second.
  if (out->attempt.published && (!out->has_published || out->published.time != out->attempt.time)) {
    *fault = "published: not the keyset of the published attempt";
    return false;
  }
  return true;
}

}  // namespace

bool reload_failed(const PublishedKeyset &published) {
  return published.reload == ReloadOutcome::pending || published.reload == ReloadOutcome::failed;
}

bool last_attempt_failed(const DeployRecord &record) {
  // The published keyset's reload counts only when the last attempt published it. An unknown
  // outcome is not taken for a failure.
  return !record.attempt.published || reload_failed(record.published);
}

Json record_document(const DeployRecord &record) {
  Json out = Json::object();
  out["name"] = record.name;
  out["keyset"] = record.keyset;
  out["label"] = record.label;
  out["key"] = record.key;
  out["cert"] = record.cert;
  // The reference points into |out|, whose ordered members live in a vector. Adding another member
  // to |out| may move them, so "attempt" is filled completely before "published" is added.
  Json &attempt = out["attempt"] = Json::object();
  attempt["time"] = record.attempt.time;
  attempt["result"] = record.attempt.published ? "published" : "failed";
  attempt["line"] = record.attempt.line;
  out["published"] = record.has_published ? published_document(record.published) : Json();
  return out;
}

std::string record_json(const DeployRecord &record) {
  // json_text escapes control characters, so this newline is the only one and ends the record.
  return json_text(record_document(record)) + "\n";
}

std::string summary_json(const CertificateSummary &summary) {
  Json out = Json::object();
  put_summary(summary, &out);
  return json_text(out);
}

int parse_record(const char *text, size_t len, DeployRecord *out, char *err, size_t err_len) {
  Json value;
  if (parse_json(text, len, &value, err, err_len) != 1) {
    return 0;
  }
  // Reading goes into a local record that is moved out only at the end, so a refused text leaves
  // |*out| untouched.
  DeployRecord record;
  std::string fault;
  if (!read_record(value, &record, &fault)) {
    snprintf(err, err_len, "%s", fault.c_str());
    return 0;
  }
  *out = std::move(record);
  return 1;
}

int format_time(time_t when, char (&out)[kTimeTextSize]) {
  struct tm fields;
  // tm_year counts from 1900, so the bounds are -1900 and 8099. gmtime_r returns null when the
  // year does not fit its field.
  if (gmtime_r(&when, &fields) == nullptr || fields.tm_year < -1900 ||
      fields.tm_year > 9999 - 1900) {
    return 0;
  }
  // strftime returns the length without the NUL, so any result other than exactly 20 characters is
  // refused.
  return strftime(out, sizeof(out), "%Y-%m-%dT%H:%M:%SZ", &fields) == kTimeTextSize - 1 ? 1 : 0;
}

int parse_time(const std::string &text, time_t *out) {
  // A 'd' stands for any digit and every other character for itself.
  static const char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof(kShape) - 1) {
    return 0;
  }
  for (size_t i = 0; i < text.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) {
      return 0;
    }
  }
  // The shape check has left only digits at these places, and at most four are read, so the sum
  // cannot overflow.
  auto number = [&text](size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; i++) {
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  struct tm fields = {};
  // struct tm counts years from 1900 and months from 0: "2025-03-01" gives 125, 2 and 1.
  fields.tm_year = number(0, 4) - 1900;
  fields.tm_mon = number(5, 2) - 1;
  fields.tm_mday = number(8, 2);
  fields.tm_hour = number(11, 2);
  fields.tm_min = number(14, 2);
  fields.tm_sec = number(17, 2);
  // timegm reads the fields as UTC whatever the local time zone. Its -1 is also the valid second
  // before 1970, so the round trip below decides, not the return value.
  time_t when = timegm(&fields);
  // timegm carries an hour of 25 or the 31st of April over; the text must be
  // the time it names.
  char again[kTimeTextSize];
  // For "2025-04-31" the text comes back with 2025-05-01 and differs. A second of 60 is refused
  // the same way, as it carries into the next minute.
  if (format_time(when, again) != 1 || text != again) {
    return 0;
  }
  *out = when;
  return 1;
}

bool valid_record_name(const std::string &name) { return valid_configuration_name(name); }

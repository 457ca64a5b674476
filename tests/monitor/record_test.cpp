// SPDX-License-Identifier: Apache-2.0
// The record's JSON: its exact form, what survives a round trip, and the
// refusal of every record that is not one this program writes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "monitor_support.h"
#include "records/record.h"

namespace {

using test::hex64;
using test::sample_record;

// Pins the JSON text of a deployment record from both sides: what record_json writes and what
// parse_record takes or refuses. The record tests mostly start from one sample, change a field or
// a piece of its text, and check either that writing what was read gives the same bytes or that
// the reader's message names the fault. Exact text matters because records already on disk must
// stay readable and be rewritten unchanged. The last two tests cover the form of times and the
// names a record may have.
TEST(RecordJson, HasTheDocumentedFormExactly) {
  DeployRecord record = sample_record();
  EXPECT_EQ(record_json(record),
            R"({"name":"www","keyset":"/srv/www/keyset.p15","label":"service key",)"
            R"("key":"/etc/letsencrypt/live/www/privkey.pem",)"
            R"("cert":"/etc/letsencrypt/live/www/fullchain.pem",)"
            R"("attempt":{"time":"2026-03-01T12:00:00Z","result":"published",)"
            R"("line":"karnovelt-deploy: published /srv/www/keyset.p15 for www"},)"
            R"("published":{"time":"2026-03-01T12:00:00Z","keyset_sha256":")" +
                hex64('a') + R"(","public_key_sha256":")" + hex64('d') + R"(","chain_sha256":[")" +
                hex64('b') + R"(",")" + hex64('c') +
                R"("],"subject":"CN=www.example.org","issuer":"CN=Example Issuer,O=Example",)"
                R"("serial":"0a1b","not_before":"2026-03-01T11:00:00Z",)"
                R"("not_after":"2026-05-30T11:00:00Z"}})"
                "\n");
  // The reload's outcome is the last member of "published", when known.
  record.published.reload = ReloadOutcome::failed;
  EXPECT_NE(record_json(record).find(R"("not_after":"2026-05-30T11:00:00Z","reload":"failed"}})"),
            std::string::npos)
      << record_json(record);
  record.has_published = false;
  record.attempt.published = false;
  std::string text = record_json(record);
  EXPECT_NE(text.find(R"("result":"failed",)"), std::string::npos) << text;
  // The 19 bytes are the comma, "published" in quotes, the colon, null, the closing brace and the
  // line feed: 1 + 11 + 1 + 4 + 1 + 1. The record's published part is still filled in, so
  // has_published alone turns it into null.
  EXPECT_EQ(text.substr(text.size() - 19), ",\"published\":null}\n");
}

// Each case alters the sample, writes it, reads it and writes it again. Equal text covers every
// member that is written, and the field checks after it show that the values themselves came back,
// not only their spelling.
TEST(RecordJson, RoundTripsEveryField) {
  struct Case {
    const char *what;
    std::function<void(DeployRecord *)> change;
  };
  const Case kCases[] = {
      {"as sampled", [](DeployRecord *) {}},
      {"never published",
       [](DeployRecord *r) {
         r->has_published = false;
         r->attempt.published = false;
       }},
      {"failed after a publication", [](DeployRecord *r) { r->attempt.published = false; }},
      {"a name in a .d directory", [](DeployRecord *r) { r->name = "www.d/backup"; }},
      {"quotes, backslashes and control characters",
       [](DeployRecord *r) {
         r->label = "a \"quoted\" \\ label\t\x01\x1f\n";
         // 0x7f is no control character to JSON and is written raw, unlike the others here.
         r->attempt.line = "line with \r\n\b\f and \x7f";
       }},
      {"UTF-8 of every length",
       [](DeployRecord *r) {
         r->keyset = "/srv/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x94\x91.p15";
         r->published.chain.subject = "CN=\xe2\x80\xa8line separator";
       }},
      {"a negative serial and a long chain",
       [](DeployRecord *r) {
         // A serial may have a minus sign, but digits must follow it: a lone "-" is refused
         // further down.
         r->published.chain.serial = "-01";
         r->published.chain.chain_sha256.assign(32, hex64('e'));
       }},
      {"an empty line and names",
       [](DeployRecord *r) {
         r->attempt.line.clear();
         r->published.chain.subject.clear();
         r->published.chain.issuer.clear();
       }},
      {"no reload", [](DeployRecord *r) { r->published.reload = ReloadOutcome::none; }},
      {"a reload pending", [](DeployRecord *r) { r->published.reload = ReloadOutcome::pending; }},
      {"a reload done", [](DeployRecord *r) { r->published.reload = ReloadOutcome::done; }},
      {"a reload failed", [](DeployRecord *r) { r->published.reload = ReloadOutcome::failed; }}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    DeployRecord record = sample_record();
    c.change(&record);
    std::string text = record_json(record);
    DeployRecord read;
    char err[256] = "";
    ASSERT_EQ(parse_record(text.data(), text.size(), &read, err, sizeof(err)), 1) << err << text;
    EXPECT_EQ(record_json(read), text);
    EXPECT_EQ(read.label, record.label);
    EXPECT_EQ(read.keyset, record.keyset);
    EXPECT_EQ(read.attempt.line, record.attempt.line);
    EXPECT_EQ(read.has_published, record.has_published);
  }
}

TEST(RecordJson, ReadsTheEarlierReleasesRecordsAndWritesThemAgainByteForByte) {
  for (const char *file : {"published.json", "failed.json"}) {
    SCOPED_TRACE(file);
    std::string text = test::earlier_release_file(file);
    DeployRecord read;
    char err[256] = "";
    ASSERT_EQ(parse_record(text.data(), text.size(), &read, err, sizeof(err)), 1) << err;
    EXPECT_EQ(record_json(read), text);
    bool failed = std::string(file) == "failed.json";
    EXPECT_EQ(read.name, failed ? "www.example.test.d/second" : "www.example.test");
    EXPECT_EQ(read.attempt.published, !failed);
    EXPECT_EQ(read.attempt.line,
              failed ? "karnovelt: failed during protected password input; no private data is "
                       "printed."
                     : "karnovelt-deploy: published " + read.keyset + " for www.example.test");
    ASSERT_TRUE(read.has_published);
    // Records of that release do not tell the reload's outcome; only the
    // attempt's own result counts.
    EXPECT_EQ(read.published.reload, ReloadOutcome::unknown);
    EXPECT_EQ(last_attempt_failed(read), failed);
    EXPECT_EQ(read.published.chain.chain_sha256.size(), 2u);
    EXPECT_EQ(read.published.chain.subject, "CN=leaf");
    EXPECT_EQ(read.published.chain.issuer, "CN=ca 1");
  }
}

// replaced returns the sample record's text with the first |from| made |to|.
std::string replaced(const std::string &from, const std::string &to) {
  // Only the first match in writing order is changed. The time member stands in both the attempt
  // and the published part, so cases that mean one of them put its opening, such as "attempt":{,
  // in front of it.
  std::string text = record_json(sample_record());
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A pattern that is not found is reported above and the text returned whole, as replace at npos
  // would throw.
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// with_label returns the sample record's text with the label's value, quotes
// included, made |json|.
std::string with_label(const std::string &json) {
  return replaced(R"("label":"service key")", "\"label\":" + json);
}

// The reader must do more than parse JSON: unknown, duplicate and missing members, wrong types and
// values out of form are refused too, and a fault inside a part is given with its dotted path,
// such as attempt.result. Without that, a damaged or foreign file could pass for a deployment's
// record.
TEST(RecordJson, RefusesWhatThisProgramDoesNotWrite) {
  struct Case {
    std::string text;
    const char *fault;
  };
  const std::string kTime = R"("time":"2026-03-01T12:00:00Z",)";
  // Offsets count from 0: in {"name":"www"} x the object ends at byte 13, a space is at 14 and the
  // stray x at 15. The fault reported for that text is the x, although the object has no member
  // but name, so syntax is judged first.
  const Case kCases[] = {
      {"", "byte 0: syntax error while parsing value - unexpected end of input"},
      {"\xef\xbb\xbf" + record_json(sample_record()), "byte 0: a byte order mark"},
      {"[]", "not an object"},
      {"{\"name\":\"www\"} x",
       "byte 15: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {replaced(R"("name":"www")", R"("name":"www","name":"www")"), "duplicate key"},
      {replaced(R"("name":"www",)", ""), "name: missing"},
      {replaced(R"("name":"www")", R"("name":"www","colour":"blue")"), "colour: unknown member"},
      {replaced(R"("name":"www")", R"("name":null)"), "name: not a string"},
      {replaced(R"("name":"www")", R"("name":"")"), "name: empty"},
      {replaced(R"("name":"www")", R"("name":"../www")"), "name: not a configuration's name"},
      {replaced(R"("name":"www")", R"("name":"www/x")"), "name: not a configuration's name"},
      {replaced(R"("keyset":"/)", R"("keyset":")"), "keyset: not an absolute path"},
      {replaced(R"("label":"service key")", R"("label":"")"), "label: empty"},
      {replaced(R"("result":"published")", R"("result":"done")"), "attempt.result: neither"},
      {replaced("\"attempt\":{" + kTime, R"("attempt":{"time":"2026-03-01 12:00:00Z",)"),
       "attempt.time: not a UTC time"},
      {replaced(R"("result":"published")", R"("result":"failed","extra":"x")"),
       "attempt.extra: unknown member"},
      {replaced(R"("keyset_sha256":")" + hex64('a'), R"("keyset_sha256":")" + hex64('A')),
       "published.keyset_sha256: not a lowercase SHA-256"},
      {replaced(R"("keyset_sha256":")" + hex64('a'), R"("keyset_sha256":"aa)"),
       "published.keyset_sha256: not a lowercase SHA-256"},
      {replaced(R"("chain_sha256":[")" + hex64('b') + R"(",")" + hex64('c') + "\"]",
                R"("chain_sha256":[])"),
       "published.chain_sha256: not a list of certificates"},
      {replaced(R"(",")" + hex64('c'), R"(",")" + hex64('g')),
       "published.chain_sha256: not a lowercase SHA-256"},
      {replaced(R"("serial":"0a1b")", R"("serial":"0A1B")"),
       "published.serial: not a lowercase hexadecimal number"},
      {replaced(R"("serial":"0a1b")", R"("serial":"-")"),
       "published.serial: not a lowercase hexadecimal number"},
      {replaced(R"("not_after":"2026-05-30T11:00:00Z")", R"("not_after":"2026-02-30T11:00:00Z")"),
       "published.not_after: not a UTC time"},
      {replaced(R"("not_after":"2026-05-30T11:00:00Z")", R"("not_after":null)"),
       "published.not_after: not a string"},
      {replaced("\"published\":{" + kTime, R"("published":{"time":"2026-03-01T12:00:01Z",)"),
       "published: not the keyset of the published attempt"},
      {replaced(R"("published":{)", R"("published":null,"x":{)"), "x: unknown member"},
      {with_label(R"("a\u0000b")"), "NUL in a string"},
      {replaced(R"("label")", R"("lab\u0000el")"), "NUL in a key"},
      {with_label("\"a\xc3\"b"), "ill-formed UTF-8"},
      {with_label("\"a\nb\""), "control character U+000A (LF) must be escaped"},
      {replaced(R"("not_after":"2026-05-30T11:00:00Z")",
                R"("not_after":"2026-05-30T11:00:00Z","reload":"ok")"),
       "published.reload: not one of \"none\", \"pending\", \"done\" and \"failed\""},
      {replaced(R"("not_after":"2026-05-30T11:00:00Z")",
                R"("not_after":"2026-05-30T11:00:00Z","reload":null)"),
       "published.reload: not a string"},
      {with_label("1"), "label: not a string"},
      {with_label("true"), "label: not a string"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    DeployRecord read;
    char err[256] = "";
    EXPECT_EQ(parse_record(c.text.data(), c.text.size(), &read, err, sizeof(err)), 0);
    // The message need only contain the fault, so a case may give its telling part alone, as
    // "attempt.result: neither" does.
    EXPECT_NE(std::string(err).find(c.fault), std::string::npos) << err;
  }
  // The published attempt's keyset may not be missing.
  DeployRecord record = sample_record();
  record.has_published = false;
  std::string text = record_json(record);
  DeployRecord read;
  char err[256] = "";
  EXPECT_EQ(parse_record(text.data(), text.size(), &read, err, sizeof(err)), 0);
  EXPECT_STREQ(err, "published: not the keyset of the published attempt");
}

// Puts each JSON value in the label's place, so it is parsed within a whole record and read back
// as bytes. Refused cases check the result alone and not the message.
TEST(RecordJson, DecodesEscapesAndRefusesBrokenText) {
  struct Case {
    const char *json;
    const char *decoded;  // null: refused
  };
  const Case kCases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\udd11")", "\xf0\x9f\x94\x91"},
      {" \t\r\n\"spaces around\" \n", "spaces around"},
      {"\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
      {R"("\ud83d")", nullptr},
      {R"("\ud83d\u0041")", nullptr},
      {R"("\udd11")", nullptr},
      {R"("\u0000")", nullptr},
      {R"("\u12")", nullptr},
      {R"("\x41")", nullptr},
      {"\"\xc0\xaf\"", nullptr},
      {"\"\xed\xa0\x80\"", nullptr},
      {"\"\xf4\x90\x80\x80\"", nullptr},
      {"\"\xe2\x82\"", nullptr},
      {"\"\x80\"", nullptr},
      {"\"tab\there\"", nullptr},
      {"\"unterminated", nullptr},
      {"nul", nullptr},
      {"\"a\" \"b\"", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.json);
    // The unterminated string runs on to the next quote in the record, taking in the comma before
    // "key", and the bare word key after it is what cannot be parsed.
    std::string text = with_label(c.json);
    DeployRecord read;
    char err[256] = "";
    int parsed = parse_record(text.data(), text.size(), &read, err, sizeof(err));
    if (c.decoded == nullptr) {
      EXPECT_EQ(parsed, 0);
      continue;
    }
    ASSERT_EQ(parsed, 1) << err;
    EXPECT_EQ(read.label, c.decoded);
  }
}

TEST(RecordJson, ReadsMembersInAnyOrderAndNestsNoDeeperThanItsLimit) {
  // The members of an object are found by name: a record written with
  // another order reads as the same record.
  DeployRecord sample = sample_record();
  std::string text = record_json(sample);
  // Starts with the comma, so the same string can be cut from the middle of the text without
  // leaving two commas.
  std::string cert = R"(,"cert":")" + sample.cert + "\"";
  std::string reordered = "{" + cert.substr(1) + "," + text.substr(1);
  // Searching from cert.size() starts after the copy put in front. The original must go, since a
  // member that comes twice is refused as a duplicate key.
  reordered.erase(reordered.find(cert, cert.size()), cert.size());
  DeployRecord read;
  char err[256] = "";
  ASSERT_EQ(parse_record(reordered.data(), reordered.size(), &read, err, sizeof(err)), 1)
      << err << reordered;
  EXPECT_EQ(record_json(read), text);

  // The record itself is one level: a label of arrays nested one short of
  // the limit is only not a string; one more is too deep to read.
  constexpr int kMaxDepth = 8;
  // The record's own object is level 1, so seven arrays reach level 8 and are refused only for
  // their type, while eight reach level 9 and are refused for depth.
  for (int depth = 1; depth <= kMaxDepth; depth++) {
    SCOPED_TRACE(depth);
    std::string arrays =
        std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    std::string nested = with_label(arrays);
    bool deepest = depth == kMaxDepth;
    EXPECT_EQ(parse_record(nested.data(), nested.size(), &read, err, sizeof(err)), 0);
    EXPECT_STREQ(err, deepest ? "nested deeper than 8 arrays and objects" : "label: not a string");
  }
}

// A label with ill-formed bytes is still written, with U+FFFD in their place, so the record stays
// readable at the cost of the original bytes. The reader, by contrast, refuses such bytes.
TEST(RecordJson, WritesStringsThatEveryReaderTakesBack) {
  struct Case {
    std::string text;
    const char *written;
  };
  // The count of replacements follows where a sequence breaks off. c0 can start no sequence and af
  // is a lone continuation byte, so they give two; ed may be followed only by 80 to 9f, so ed, a0
  // and 80 give three.
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // A sequence cut short is one character: one replacement.
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
      {"cut \xe2\x82 within", "\"cut \xef\xbf\xbd within\""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.written);
    DeployRecord record = sample_record();
    record.label = c.text;
    std::string text = record_json(record);
    std::string expected = std::string(R"("label":)") + c.written + R"(,"key":)";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // A NUL is written, but no record with one is read.
    bool nul = c.text.find('\0') != std::string::npos;
    DeployRecord read;
    char err[256] = "";
    ASSERT_EQ(parse_record(text.data(), text.size(), &read, err, sizeof(err)), nul ? 0 : 1) << err;
    // With a NUL nothing was read, so the text is compared with itself. Otherwise the second
    // writing must change nothing, also where U+FFFD has replaced bytes.
    EXPECT_EQ(nul ? text : record_json(read), text);
  }
}

// parse_time takes one spelling only: uppercase T and Z, two-digit fields, no fraction and no
// offset, and a date that the calendar has. 2024-02-29 passes as a leap day and 2023-02-29 does
// not; hour 24 and second 60 are refused too.
TEST(RecordTime, ReadsOnlyTimesThatExistInItsOwnForm) {
  struct Case {
    const char *text;
    time_t when;  // -1: refused
  };
  const Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T12:00:00Z", 1772366400},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2023-02-29T00:00:00Z", -1},
      {"2026-04-31T00:00:00Z", -1},
      {"2026-03-01T24:00:00Z", -1},
      {"2026-03-01T12:00:60Z", -1},
      {"2026-03-01T12:00:00+00:00", -1},
      {"2026-03-01t12:00:00z", -1},
      {"2026-03-01T12:00:00.5Z", -1},
      {"2026-3-01T12:00:00Z", -1},
      {"", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    time_t when = 0;
    EXPECT_EQ(parse_time(c.text, &when), c.when >= 0 ? 1 : 0);
    // 0 is a valid time, 1970-01-01T00:00:00Z, so refusal is marked by -1 and the test is for 0 or
    // more.
    if (c.when >= 0) {
      EXPECT_EQ(when, c.when);
      char again[kTimeTextSize];
      ASSERT_EQ(format_time(when, again), 1);
      EXPECT_STREQ(again, c.text);
    }
  }
}

// A name is one component, or a directory ending in .d and one component within it. No component
// may be empty or start with a dot, which keeps ".." and absolute paths out of the file name that
// the record gets on disk.
TEST(RecordName, IsAConfigurationsName) {
  struct Case {
    const char *name;
    bool valid;
  };
  const Case kCases[] = {
      {"www", true},     {"www.example.org", true}, {"www.d/backup", true}, {"a.d/b.c", true},
      {"", false},       {".www", false},           {"..", false},          {"www/x", false},
      {"www.d/", false}, {"www.d/.x", false},       {".d/x", false},        {"www.d/x/y", false},
      {"/www", false},   {"www.d//x", false},       {"www.dx/y", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_record_name(c.name), c.valid);
  }
}

}  // namespace

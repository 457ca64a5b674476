// SPDX-License-Identifier: Apache-2.0
#include "records/json.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <vector>

namespace {

// Strictness walks the text once before the library builds its document, and
// stops at the first thing the record's reader refuses although JSON allows
// it. The library reports its own grammar's faults to parse_error.
class Strictness : public nlohmann::json_sax<Json> {
 public:
  std::string fault;

  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t & /*text*/) override { return true; }
  bool string(string_t &value) override { return without_nul(value, "NUL in a string"); }
  // JSON text has no binary values; the library reports them only for its
  // binary formats.
  bool binary(binary_t & /*value*/) override { return fail("a binary value"); }
  bool start_object(size_t /*elements*/) override {
    keys_.emplace_back();
    return open();
  }
  bool key(string_t &name) override {
    return without_nul(name, "NUL in a key") &&
           (keys_.back().insert(name).second || fail("duplicate key"));
  }
  bool end_object() override {
    keys_.pop_back();
    depth_--;
    return true;
  }
  bool start_array(size_t /*elements*/) override { return open(); }
  bool end_array() override {
    depth_--;
    return true;
  }
  bool parse_error(size_t position, const std::string &token,
                   const nlohmann::detail::exception &error) override {
    // The library's message reads "[json.exception.parse_error.101] parse
    // error at line 1, column 9: WHAT; last read: 'TOKEN'; expected X": all
    // but the token, which holds the text's own bytes, is kept from WHAT on.
    std::string what = error.what();
    size_t column = what.find("column ");
    size_t start = column == std::string::npos ? std::string::npos : what.find(": ", column);
    what = start == std::string::npos ? what : what.substr(start + 2);
    std::string quoted = "; last read: '" + token + "'";
    size_t at = what.find(quoted);
    if (at != std::string::npos) {
      what.erase(at, quoted.size());
    } else {
      what = what.substr(0, what.find("; last read: "));
    }
    // |position| counts the bytes read, the one that showed the fault among
    // them.
    char where[32];
    snprintf(where, sizeof(where), "byte %zu: ", position > 0 ? position - 1 : 0);
    return fail(where + what);
  }

 private:
  std::vector<std::set<std::string>> keys_;  // of each object open
  int depth_ = 0;

  bool fail(const std::string &what) {
    if (fault.empty()) {
      fault = what;
    }
    return false;
  }
  bool open() {
    return ++depth_ <= kMaxJsonDepth ||
           fail("nested deeper than " + std::to_string(kMaxJsonDepth) + " arrays and objects");
  }
  bool without_nul(const std::string &text, const char *what) {
    return text.find('\0') == std::string::npos || fail(what);
  }
};

}  // namespace

int parse_json(const char *text, size_t len, Json *out, char *err, size_t err_len) {
  static const char kByteOrderMark[] = "\xef\xbb\xbf";
  if (len >= 3 && memcmp(text, kByteOrderMark, 3) == 0) {
    snprintf(err, err_len, "byte 0: a byte order mark");
    return 0;
  }
  Strictness strictness;
  if (!Json::sax_parse(text, text + len, &strictness)) {
    snprintf(err, err_len, "%s", strictness.fault.c_str());
    return 0;
  }
  Json value = Json::parse(text, text + len, nullptr, false);
  if (value.is_discarded()) {
    snprintf(err, err_len, "not JSON");
    return 0;
  }
  *out = std::move(value);
  return 1;
}

std::string json_text(const Json &value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string utf8_replaced(const std::string &text) {
  Json decoded = Json::parse(json_text(Json(text)), nullptr, false);
  const std::string *replaced = decoded.get_ptr<const std::string *>();
  return replaced != nullptr ? *replaced : std::string();
}

// SPDX-License-Identifier: Apache-2.0
// A small, strict JSON reader and the string writer for the deployment
// records this program writes itself. The reader knows objects, arrays,
// strings and null; numbers and booleans never occur in a record and are
// refused, as are duplicate keys, invalid UTF-8, a NUL anywhere and anything
// after the value.
#ifndef KARNOVELT_RECORDS_JSON_H
#define KARNOVELT_RECORDS_JSON_H

#include <stddef.h>

#include <string>
#include <vector>

enum class JsonKind { null, string, array, object };

// JsonValue is one parsed value. An array keeps its elements in |items|; an
// object keeps its members' values in |items| and their keys, in the same
// order, in |keys|.
struct JsonValue {
  JsonKind kind = JsonKind::null;
  std::string text;  // a string's decoded bytes, UTF-8 without NUL
  std::vector<std::string> keys;
  std::vector<JsonValue> items;

  // member returns the value of the object member |key|, or null when there
  // is none or this is not an object.
  const JsonValue *member(const char *key) const;
};

// The deepest nesting parse_json accepts.
inline constexpr int kMaxJsonDepth = 8;

// parse_json parses the |len| bytes at |text| as one JSON value into
// |*out|. It returns 1, or 0 with one line, without a newline, naming the
// byte offset and the fault in |err| of |err_len| bytes.
int parse_json(const char *text, size_t len, JsonValue *out, char *err, size_t err_len);

// valid_utf8 returns true when the |len| bytes at |text| are well-formed
// UTF-8 (no overlong form, surrogate or value above U+10FFFF) without NUL.
bool valid_utf8(const char *text, size_t len);

// utf8_length returns the length of the well-formed UTF-8 sequence that
// begins |text|, of which |len| (at least 1) bytes are available, or 0 when
// none begins there.
size_t utf8_length(const char *text, size_t len);

// append_json_string appends |text| to |*out| as a JSON string with its
// quotes, escaping the quote, the backslash and every control character.
// |text| must be valid UTF-8; bytes of an invalid sequence are written as
// U+FFFD.
void append_json_string(std::string *out, const std::string &text);

#endif  // KARNOVELT_RECORDS_JSON_H

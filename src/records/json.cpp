// SPDX-License-Identifier: Apache-2.0
#include "records/json.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// utf8_sequence returns the length of the well-formed UTF-8 sequence at
// |text|, of which |len| bytes are available, and stores its code point in
// |*out_code|; 0 for an invalid or cut sequence.
size_t utf8_sequence(const unsigned char *text, size_t len, uint32_t *out_code) {
  unsigned char lead = text[0];
  if (lead < 0x80) {
    *out_code = lead;
    return 1;
  }
  size_t count = 0;
  uint32_t code = 0;
  uint32_t least = 0;
  if ((lead & 0xe0) == 0xc0) {
    count = 2, code = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    count = 3, code = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    count = 4, code = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (count > len) {
    return 0;
  }
  for (size_t i = 1; i < count; i++) {
    if ((text[i] & 0xc0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (text[i] & 0x3f);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  *out_code = code;
  return count;
}

void append_utf8(std::string *out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
  }
}

// Parser walks the text once; the first fault stops it and is kept in
// |fault| with its offset.
struct Parser {
  const unsigned char *text;
  size_t len;
  size_t pos;
  const char *fault;
  size_t fault_pos;

  bool fail(const char *what) {
    if (fault == nullptr) {
      fault = what;
      fault_pos = pos;
    }
    return false;
  }
  void skip_space() {
    while (pos < len &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      pos++;
    }
  }
  bool at(char c) const { return pos < len && text[pos] == static_cast<unsigned char>(c); }

  bool parse_value(JsonValue *out, int depth);
  bool parse_string(std::string *out);
  bool parse_escape(std::string *out);
  bool parse_hex4(uint32_t *out);
  bool parse_array(JsonValue *out, int depth);
  bool parse_object(JsonValue *out, int depth);
};

bool Parser::parse_hex4(uint32_t *out) {
  if (len - pos < 4) {
    return fail("cut \\u escape");
  }
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    unsigned char c = text[pos++];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return fail("bad \\u escape");
    }
    value = (value << 4) | digit;
  }
  *out = value;
  return true;
}

// parse_escape reads what follows a backslash.
bool Parser::parse_escape(std::string *out) {
  if (pos >= len) {
    return fail("cut escape");
  }
  static const char kFrom[] = "\"\\/bfnrt";
  static const char kTo[] = "\"\\/\b\f\n\r\t";
  const char *found = strchr(kFrom, text[pos]);
  if (found != nullptr && *found != '\0') {
    out->push_back(kTo[found - kFrom]);
    pos++;
    return true;
  }
  if (text[pos] != 'u') {
    return fail("unknown escape");
  }
  pos++;
  uint32_t code = 0;
  if (!parse_hex4(&code)) {
    return false;
  }
  if (code >= 0xd800 && code <= 0xdbff) {
    uint32_t low = 0;
    if (len - pos < 2 || text[pos] != '\\' || text[pos + 1] != 'u') {
      return fail("lone surrogate");
    }
    pos += 2;
    if (!parse_hex4(&low)) {
      return false;
    }
    if (low < 0xdc00 || low > 0xdfff) {
      return fail("lone surrogate");
    }
    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
  } else if (code >= 0xdc00 && code <= 0xdfff) {
    return fail("lone surrogate");
  } else if (code == 0) {
    return fail("NUL in a string");
  }
  append_utf8(out, code);
  return true;
}

bool Parser::parse_string(std::string *out) {
  pos++;  // the opening quote
  for (;;) {
    if (pos >= len) {
      return fail("unterminated string");
    }
    unsigned char c = text[pos];
    if (c == '"') {
      pos++;
      return true;
    }
    if (c == '\\') {
      pos++;
      if (!parse_escape(out)) {
        return false;
      }
      continue;
    }
    if (c < 0x20) {
      return fail("control character in a string");
    }
    uint32_t code = 0;
    size_t n = utf8_sequence(text + pos, len - pos, &code);
    if (n == 0) {
      return fail("invalid UTF-8");
    }
    out->append(reinterpret_cast<const char *>(text + pos), n);
    pos += n;
  }
}

bool Parser::parse_array(JsonValue *out, int depth) {
  out->kind = JsonKind::array;
  pos++;
  skip_space();
  if (at(']')) {
    pos++;
    return true;
  }
  for (;;) {
    out->items.emplace_back();
    if (!parse_value(&out->items.back(), depth + 1)) {
      return false;
    }
    skip_space();
    if (at(']')) {
      pos++;
      return true;
    }
    if (!at(',')) {
      return fail("expected ',' or ']'");
    }
    pos++;
  }
}

bool Parser::parse_object(JsonValue *out, int depth) {
  out->kind = JsonKind::object;
  pos++;
  skip_space();
  if (at('}')) {
    pos++;
    return true;
  }
  for (;;) {
    skip_space();
    if (!at('"')) {
      return fail("expected a key");
    }
    size_t key_pos = pos;
    std::string key;
    if (!parse_string(&key)) {
      return false;
    }
    if (out->member(key.c_str()) != nullptr) {
      pos = key_pos;
      return fail("duplicate key");
    }
    skip_space();
    if (!at(':')) {
      return fail("expected ':'");
    }
    pos++;
    out->keys.push_back(key);
    out->items.emplace_back();
    if (!parse_value(&out->items.back(), depth + 1)) {
      return false;
    }
    skip_space();
    if (at('}')) {
      pos++;
      return true;
    }
    if (!at(',')) {
      return fail("expected ',' or '}'");
    }
    pos++;
  }
}

bool Parser::parse_value(JsonValue *out, int depth) {
  if (depth > kMaxJsonDepth) {
    return fail("nested too deep");
  }
  skip_space();
  if (at('"')) {
    out->kind = JsonKind::string;
    return parse_string(&out->text);
  }
  if (at('[')) {
    return parse_array(out, depth);
  }
  if (at('{')) {
    return parse_object(out, depth);
  }
  if (len - pos >= 4 && memcmp(text + pos, "null", 4) == 0) {
    out->kind = JsonKind::null;
    pos += 4;
    return true;
  }
  return fail(pos >= len ? "no value" : "unexpected value");
}

}  // namespace

const JsonValue *JsonValue::member(const char *key) const {
  if (kind != JsonKind::object) {
    return nullptr;
  }
  for (size_t i = 0; i < keys.size(); i++) {
    if (keys[i] == key) {
      return &items[i];
    }
  }
  return nullptr;
}

int parse_json(const char *text, size_t len, JsonValue *out, char *err, size_t err_len) {
  Parser parser = {reinterpret_cast<const unsigned char *>(text), len, 0, nullptr, 0};
  JsonValue value;
  bool parsed = parser.parse_value(&value, 1);
  if (parsed) {
    parser.skip_space();
    if (parser.pos != len) {
      parsed = parser.fail("text after the value");
    }
  }
  if (!parsed) {
    snprintf(err, err_len, "byte %zu: %s", parser.fault_pos, parser.fault);
    return 0;
  }
  *out = std::move(value);
  return 1;
}

size_t utf8_length(const char *text, size_t len) {
  uint32_t code = 0;
  return utf8_sequence(reinterpret_cast<const unsigned char *>(text), len, &code);
}

bool valid_utf8(const char *text, size_t len) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t pos = 0;
  while (pos < len) {
    uint32_t code = 0;
    size_t n = utf8_sequence(bytes + pos, len - pos, &code);
    if (n == 0 || code == 0) {
      return false;
    }
    pos += n;
  }
  return true;
}

void append_json_string(std::string *out, const std::string &text) {
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(text.data());
  size_t len = text.size();
  out->push_back('"');
  size_t pos = 0;
  while (pos < len) {
    unsigned char c = bytes[pos];
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
      pos++;
    } else if (c < 0x20) {
      static const char kShort[] = "\b\f\n\r\t";
      static const char kLetters[] = "bfnrt";
      const char *found = c == 0 ? nullptr : strchr(kShort, c);
      char escape[8];
      if (found != nullptr) {
        snprintf(escape, sizeof(escape), "\\%c", kLetters[found - kShort]);
      } else {
        snprintf(escape, sizeof(escape), "\\u%04x", c);
      }
      out->append(escape);
      pos++;
    } else {
      uint32_t code = 0;
      size_t n = utf8_sequence(bytes + pos, len - pos, &code);
      if (n == 0) {
        out->append("\xef\xbf\xbd");
        n = 1;
      } else {
        out->append(text, pos, n);
      }
      pos += n;
    }
  }
  out->push_back('"');
}

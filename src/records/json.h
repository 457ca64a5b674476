// SPDX-License-Identifier: Apache-2.0
// JSON as this program reads and writes it, through nlohmann/json. A
// document keeps its members in the order they were added or read. The
// reader refuses what the library alone lets through: a duplicate key (which
// it would resolve to the last), a NUL in a string or key (from \u0000), a
// byte order mark (which it skips) and nesting deeper than kMaxJsonDepth.
// The writer never fails: the bytes of an invalid UTF-8 sequence become
// U+FFFD.
//
// The program's rooms build without exceptions, so a Json is used through
// the library's calls that never throw (is_*(), find(), get_ptr(), items(),
// operator[] on an object or null, assignment): one that would throw ends the
// process. The tests, built with exceptions, reach JSON only through the
// record's and the check's own functions, and never include this header.
#ifndef KARNOVELT_RECORDS_JSON_H
#define KARNOVELT_RECORDS_JSON_H

#include <stddef.h>

#include <string>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// The most arrays and objects parse_json lets nest in one another.
inline constexpr int kMaxJsonDepth = 8;

// parse_json parses the |len| bytes at |text| as one JSON value, with
// nothing but white space around it, into |*out|. It returns 1, or 0 with
// one line, without a newline, in |err| of |err_len| bytes: the fault and,
// for a fault of the grammar, the offset of the byte it was found at.
int parse_json(const char *text, size_t len, Json *out, char *err, size_t err_len);

// json_text returns |value| as compact JSON text: no white space, control
// characters escaped (\n and the like, else \u00XX in lowercase), every
// other character as its UTF-8.
std::string json_text(const Json &value);

// utf8_replaced returns |text| with each invalid UTF-8 sequence replaced as
// json_text replaces it.
std::string utf8_replaced(const std::string &text);

#endif  // KARNOVELT_RECORDS_JSON_H

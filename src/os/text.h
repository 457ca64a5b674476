// SPDX-License-Identifier: Apache-2.0
// Text that the programs take from outside and print again: the test that
// it is UTF-8 without control characters, and a form of any bytes that a
// message can hold without breaking its line.
#ifndef KARNOVELT_OS_TEXT_H
#define KARNOVELT_OS_TEXT_H

#include <string>

// printable_utf8 returns true when |text| is valid UTF-8 (no overlong form,
// surrogate or code point past U+10FFFF) and holds no control character: none
// of U+0000 to U+001F, U+007F to U+009F. The empty text is printable.
bool printable_utf8(const std::string &text);

// printable returns |text| with each byte of a control character and each
// byte that is not part of valid UTF-8 written as "\xNN" (two lower-case
// hexadecimal digits), so that it fits on one line and says what it held.
std::string printable(const std::string &text);

#endif  // KARNOVELT_OS_TEXT_H

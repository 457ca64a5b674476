// SPDX-License-Identifier: Apache-2.0
// The twelve failure labels and the fixed line before a loading failure, as
// the tests expect them. They are spelled out here on their own, not taken
// from the program's table, so that a changed text in the program fails the
// tests.
#ifndef KARNOVELT_TESTS_SUPPORT_LABELS_H
#define KARNOVELT_TESTS_SUPPORT_LABELS_H

#include <string>

namespace test::label {

inline const std::string kArguments = "arguments";
inline const std::string kExistingOutput = "existing output refusal";
inline const std::string kPassword = "protected password input";
inline const std::string kKey = "private key input (RSA only)";
inline const std::string kChain = "certificate/key match, dates and chain";
inline const std::string kLoading = "cryptlib loading/version qualification";
inline const std::string kContext = "RSA context import";
inline const std::string kCertificate = "cryptlib certificate import";
inline const std::string kStaging = "private staging directory";
inline const std::string kCreation = "keyset creation";
inline const std::string kReopen = "keyset reopen and private-key verification";
inline const std::string kPublish = "publish new output without replacement";

// The line that comes before the loading failure line when no library could
// be loaded at all.
inline const std::string kNotLoadedLine =
    "karnovelt: cryptlib could not be loaded; specify --library with the absolute path to a "
    "compatible library.\n";

}  // namespace test::label

#endif  // KARNOVELT_TESTS_SUPPORT_LABELS_H

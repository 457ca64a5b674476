// SPDX-License-Identifier: Apache-2.0
// Records and results that the monitor's tests start from.
#ifndef KARNOVELT_TESTS_MONITOR_MONITOR_SUPPORT_H
#define KARNOVELT_TESTS_MONITOR_MONITOR_SUPPORT_H

#include <string>

#include "records/record.h"

namespace test {

// sample_record returns a record of a published keyset with a chain of two,
// every field filled with a distinct value.
DeployRecord sample_record();

// published_files describes a keyset published from the files at
// |keyset_path| and |chain_path| as a deployment does from what it holds:
// the keyset's SHA-256 and the chain's summary. It fails the test when either
// cannot be read.
PublishedKeyset published_files(const std::string &keyset_path, const std::string &chain_path);

// earlier_release_file returns the bytes of |name| in old_records/: what
// the program wrote before its JSON was read and written by a library, from
// a real deployment with libcl. published.json is a published keyset's
// record, failed.json that of a drop-in's keyset whose last attempt failed
// after a publication, check.json the `--check --json` report of the two.
std::string earlier_release_file(const std::string &name);

// hex64 returns 64 lowercase hexadecimal digits made of |digit|.
std::string hex64(char digit);

}  // namespace test

#endif  // KARNOVELT_TESTS_MONITOR_MONITOR_SUPPORT_H

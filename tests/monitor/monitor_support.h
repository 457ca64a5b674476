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

// hex64 returns 64 lowercase hexadecimal digits made of |digit|.
std::string hex64(char digit);

}  // namespace test

#endif  // KARNOVELT_TESTS_MONITOR_MONITOR_SUPPORT_H

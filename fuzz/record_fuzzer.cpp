// SPDX-License-Identifier: Apache-2.0
// parse_record on arbitrary text: it never crashes, and a record it accepts
// is written again as a record that it reads back to the same text.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "records/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DeployRecord record;
  char err[256];
  if (parse_record(reinterpret_cast<const char *>(data), size, &record, err, sizeof(err)) != 1) {
    return 0;
  }
  std::string written = record_json(record);
  DeployRecord again;
  if (parse_record(written.data(), written.size(), &again, err, sizeof(err)) != 1 ||
      record_json(again) != written) {
    abort();
  }
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Prints every failure label of the program, one a line, in phase order,
// from the program's own table, for the scripts that check the documents.
#include <stdio.h>

#include "driver/failure.h"

int main() {
  for (int i = 0; i < kFailurePhaseCount; i++) {
    if (puts(failure_label(static_cast<FailurePhase>(i))) < 0) {
      return 1;
    }
  }
  return 0;
}

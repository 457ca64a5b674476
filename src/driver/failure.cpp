// SPDX-License-Identifier: Apache-2.0
#include "driver/failure.h"

#include <stdio.h>

namespace {

struct PhaseLabel {
  FailurePhase phase;
  const char *label;
};

constexpr PhaseLabel kLabels[] = {
    {FailurePhase::arguments, "arguments"},
    {FailurePhase::existing_output_refusal, "existing output refusal"},
    {FailurePhase::protected_password_input, "protected password input"},
    {FailurePhase::private_key_input, "private key input (RSA only)"},
    {FailurePhase::certificate_chain, "certificate/key match, dates and chain"},
    {FailurePhase::cryptlib_loading, "cryptlib loading/version qualification"},
    {FailurePhase::rsa_context_import, "RSA context import"},
    {FailurePhase::certificate_import, "cryptlib certificate import"},
    {FailurePhase::staging_directory, "private staging directory"},
    {FailurePhase::keyset_creation, "keyset creation"},
    {FailurePhase::keyset_reopen, "keyset reopen and private-key verification"},
    {FailurePhase::publication, "publish new output without replacement"},
};

// The table is indexed by the enumerator's value; keep both in one order.
constexpr bool labels_in_enum_order() {
  for (size_t i = 0; i < sizeof(kLabels) / sizeof(kLabels[0]); i++) {
    if (static_cast<size_t>(kLabels[i].phase) != i) {
      return false;
    }
  }
  return true;
}
static_assert(labels_in_enum_order());
static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == kFailurePhaseCount);

}  // namespace

const char *failure_label(FailurePhase phase) { return kLabels[static_cast<size_t>(phase)].label; }

void report_failure(FailurePhase phase) {
  fprintf(stderr, "karnovelt: failed during %s; no private data is printed.\n",
          failure_label(phase));
}

void report_success() {
  // The keyset is published: a success line that cannot be written (a
  // closed standard output) does not change that, nor the status.
  puts("Converted and reopened the new cryptlib keyset. No existing output was replaced.");
  fflush(stdout);
}

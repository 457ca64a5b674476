// SPDX-License-Identifier: Apache-2.0
// Every attempt also goes to the system log, so that what a client such as
// certbot hides under -q is still to be found: `journalctl -t karnovelt-deploy`.
#ifndef KARNOVELT_DEPLOY_JOURNAL_H
#define KARNOVELT_DEPLOY_JOURNAL_H

#include <string>

#include "records/state_directory.h"

// journal_message returns the message logged for |attempt|: "NAME: published
// KEYSET", "NAME: published KEYSET; LINE" when its reload did not do its
// work, or "NAME: failed: LINE", with every control character made a space
// so that it stays one line.
std::string journal_message(const Attempt &attempt);

// log_attempt writes journal_message(|attempt|) with syslog(3) under the
// identity "karnovelt-deploy" with the process id, facility daemon, priority
// notice for a published attempt whose reload, if any, did its work and err
// for any other. The log is opened
// for this message and closed again; nothing is reported.
void log_attempt(const Attempt &attempt);

#endif  // KARNOVELT_DEPLOY_JOURNAL_H

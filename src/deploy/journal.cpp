// SPDX-License-Identifier: Apache-2.0
#include "deploy/journal.h"

#include <syslog.h>

std::string journal_message(const Attempt &attempt) {
  std::string message = attempt.name + ": ";
  message += attempt.published ? "published " + attempt.keyset : "failed: " + attempt.line;
  for (char &c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return message;
}

void log_attempt(const Attempt &attempt) {
  std::string message = journal_message(attempt);
  openlog("karnovelt-deploy", LOG_PID, LOG_DAEMON);
  syslog(attempt.published ? LOG_NOTICE : LOG_ERR, "%s", message.c_str());
  closelog();
}

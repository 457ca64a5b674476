// SPDX-License-Identifier: Apache-2.0
#include "deploy/journal.h"

#include <syslog.h>

namespace {

// complete reports whether |attempt| published and its reload, if any, did
// its work.
bool complete(const Attempt &attempt) {
  return attempt.published && !reload_failed(attempt.keyset_published);
}

}  // namespace

std::string journal_message(const Attempt &attempt) {
  std::string message = attempt.name + ": ";
  if (!attempt.published) {
    message += "failed: " + attempt.line;
  } else {
    message += "published " + attempt.keyset;
    if (!complete(attempt)) {
      message += "; " + attempt.line;
    }
  }
  // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as below 0x20,
  // so UTF-8 text passes unchanged.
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
  // The message is an argument, not the format, because a percent sign in a name or path would be
  // read as a conversion.
  syslog(complete(attempt) ? LOG_NOTICE : LOG_ERR, "%s", message.c_str());
  closelog();
}

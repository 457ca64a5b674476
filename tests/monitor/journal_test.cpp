// SPDX-License-Identifier: Apache-2.0
// The system log line of each attempt, received on a log socket of the
// test's own: a child in a private mount namespace sees it as /dev/log.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

#include "deploy/journal.h"
#include "run.h"

namespace {

// private_dev_log makes /dev/log, for this process only, a link to
// |socket_path|: a private mount namespace with a /dev of links to the real
// entries. It returns false when the namespace cannot be had.
bool private_dev_log(const std::string &scratch, const std::string &socket_path) {
  std::string old_dev = scratch + "/olddev";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mkdir(old_dev.c_str(), 0755) != 0 ||
      mount("/dev", old_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return false;
  }
  DIR *entries = opendir(old_dev.c_str());
  if (entries == nullptr) {
    return false;
  }
  while (struct dirent *entry = readdir(entries)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "log") {
      std::string real = old_dev;
      real += "/" + name;
      symlink(real.c_str(), ("/dev/" + name).c_str());
    }
  }
  closedir(entries);
  return symlink(socket_path.c_str(), "/dev/log") == 0;
}

// logged runs log_attempt for each of |attempts| in a child that has the
// socket as /dev/log and returns the datagrams received.
std::vector<std::string> logged(const std::vector<Attempt> &attempts) {
  test::ScratchDir dir;
  std::string socket_path = dir.file("log.sock");
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  EXPECT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
  pid_t child = fork();
  if (child == 0) {
    if (!private_dev_log(dir.path(), socket_path)) {
      _exit(3);
    }
    for (const Attempt &attempt : attempts) {
      log_attempt(attempt);
    }
    _exit(0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::vector<std::string> received;
  char datagram[4096];
  ssize_t n = 0;
  while ((n = recv(listener, datagram, sizeof(datagram), MSG_DONTWAIT)) > 0) {
    received.emplace_back(datagram, static_cast<size_t>(n));
  }
  close(listener);
  return received;
}

TEST(Journal, OneLinePerAttemptUnderTheProgramsIdentity) {
  Attempt published;
  published.name = "www";
  published.keyset = "/srv/www.p15";
  published.published = true;
  published.line = "karnovelt-deploy: published /srv/www.p15 for www";
  Attempt failed = published;
  failed.name = "www.d/backup";
  failed.published = false;
  failed.line = "karnovelt: failed during protected password input; no private data is printed.";
  Attempt hostile = failed;
  hostile.line = "first\nsecond\r%s%n";

  EXPECT_EQ(journal_message(published), "www: published /srv/www.p15");
  EXPECT_EQ(journal_message(failed), "www.d/backup: failed: " + failed.line);
  EXPECT_EQ(journal_message(hostile), "www.d/backup: failed: first second %s%n");

  std::vector<std::string> received = logged({published, failed, hostile});
  ASSERT_EQ(received.size(), 3u);
  // <facility * 8 + priority>, a time stamp, then "karnovelt-deploy[PID]: ".
  const std::string kExpected[] = {
      "<" + std::to_string(LOG_DAEMON | LOG_NOTICE) + ">", journal_message(published),
      "<" + std::to_string(LOG_DAEMON | LOG_ERR) + ">",    journal_message(failed),
      "<" + std::to_string(LOG_DAEMON | LOG_ERR) + ">",    journal_message(hostile)};
  for (size_t i = 0; i < received.size(); i++) {
    SCOPED_TRACE(received[i]);
    EXPECT_EQ(received[i].rfind(kExpected[2 * i], 0), 0u);
    size_t identity = received[i].find(" karnovelt-deploy[");
    ASSERT_NE(identity, std::string::npos);
    size_t message = received[i].find("]: ", identity);
    ASSERT_NE(message, std::string::npos);
    EXPECT_EQ(received[i].substr(message + 3), kExpected[2 * i + 1]);
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// A stand-in for karnovelt that the deploy tests install in its place. It
// takes karnovelt's command line; the --label value says what it does:
//
//   hold:PATH       writes its process id to PATH.pid, waits (at most a
//                   minute) until PATH exists, then runs the real karnovelt
//                   with the label "service key" in its own place
//   silent          exits with status 2 and writes nothing, as karnovelt
//                   does when its first hardening calls fail
//   report          writes one line with its signal mask, its ignored
//                   signals (but 32 and 33), the size of its environment, its open
//                   descriptors and whether the --cert it reads is sealed, and
//                   exits with status 2
//   two-links:PATH  writes a file at the --out path and a second link to it
//                   at PATH, and exits 0
//   symlink:PATH    makes the --out path a symbolic link to PATH; exits 0
//   fifo            makes the --out path a FIFO; exits 0
//   foreign         writes a file at the --out path owned by uid 65534
//
// Anything else runs the real karnovelt as it is.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string option(int argc, char **argv, const char *name) {
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], name) == 0) {
      return argv[i + 1];
    }
  }
  return "";
}

// status_field returns the value of |name| in /proc/self/status.
std::string status_field(const char *name) {
  FILE *file = fopen("/proc/self/status", "r");
  char line[256];
  std::string value;
  size_t len = strlen(name);
  while (file != nullptr && fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, name, len) == 0 && line[len] == ':') {
      value = line + len + 1;
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of('\n') + 1);
    }
  }
  if (file != nullptr) {
    fclose(file);
  }
  return value;
}

int report(int argc, char **argv) {
  int env_count = 0;
  for (char **entry = environ; *entry != nullptr; entry++) {
    env_count++;
  }
  std::string fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 9;
  }
  std::vector<int> numbers;
  int own = dirfd(dir);
  while (const struct dirent *entry = readdir(dir)) {
    int number = static_cast<int>(strtol(entry->d_name, nullptr, 10));
    if (entry->d_name[0] != '.' && number != own) {
      numbers.push_back(number);
    }
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  for (int number : numbers) {
    fds += " " + std::to_string(number);
  }
  struct stat passed;
  bool private_dir =
      fstat(3, &passed) == 0 && S_ISDIR(passed.st_mode) && (passed.st_mode & 07777) == 0700;
  // Signals 32 and 33 are the C library's own, which its posix_spawn leaves
  // ignored in every child; the others are reported.
  unsigned long long ignored = strtoull(status_field("SigIgn").c_str(), nullptr, 16);
  // The chain, as --cert names it, must be a copy no one can change.
  std::string cert = option(argc, argv, "--cert");
  int chain = open(cert.c_str(), O_RDONLY | O_CLOEXEC);
  constexpr int kSealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  bool sealed = chain >= 0 && (fcntl(chain, F_GET_SEALS) & kSealed) == kSealed;
  fprintf(stderr, "SigBlk %s SigIgn %016llx environment %d descriptors%s passed %s chain %s\n",
          status_field("SigBlk").c_str(), ignored & ~0x180000000ULL, env_count, fds.c_str(),
          private_dir ? "directory 0700" : "other", sealed ? "sealed" : "not sealed");
  return 2;
}

int write_out(const std::string &out) {
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  return fd >= 0 && write(fd, "stand-in\n", 9) == 9 && close(fd) == 0 ? 1 : 0;
}

// hold waits for |path| to exist, then runs the real converter with the
// label changed.
int hold(const std::string &path, int argc, char **argv) {
  std::string pid_path = path + ".pid";
  FILE *file = fopen(pid_path.c_str(), "w");
  if (file == nullptr || fprintf(file, "%d\n", static_cast<int>(getpid())) < 0 ||
      fclose(file) != 0) {
    return 9;
  }
  for (int waited = 0; access(path.c_str(), F_OK) != 0 && waited < 60000; waited++) {
    usleep(1000);
  }
  std::vector<char *> args(argv, argv + argc);
  static char label[] = "service key";
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--label") == 0) {
      args[i + 1] = label;
    }
  }
  args[0] = const_cast<char *>(REAL_KARNOVELT);
  args.push_back(nullptr);
  execve(REAL_KARNOVELT, args.data(), environ);
  return 9;
}

}  // namespace

int main(int argc, char **argv) {
  std::string label = option(argc, argv, "--label");
  std::string out = option(argc, argv, "--out");
  std::string arg = label.substr(label.find(':') + 1);
  if (label.rfind("hold:", 0) == 0) {
    return hold(arg, argc, argv);
  }
  if (label == "silent") {
    return 2;
  }
  if (label == "report") {
    return report(argc, argv);
  }
  if (label.rfind("two-links:", 0) == 0) {
    return write_out(out) == 1 && link(out.c_str(), arg.c_str()) == 0 ? 0 : 9;
  }
  if (label.rfind("symlink:", 0) == 0) {
    return symlink(arg.c_str(), out.c_str()) == 0 ? 0 : 9;
  }
  if (label == "fifo") {
    return mkfifo(out.c_str(), 0600) == 0 ? 0 : 9;
  }
  if (label == "foreign") {
    return write_out(out) == 1 && chown(out.c_str(), 65534, 65534) == 0 ? 0 : 9;
  }
  argv[0] = const_cast<char *>(REAL_KARNOVELT);
  execve(REAL_KARNOVELT, argv, environ);
  return 9;
}

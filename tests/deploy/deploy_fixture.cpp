// SPDX-License-Identifier: Apache-2.0
#include "deploy_fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "keyset_reader.h"
#include "libcl_support.h"
#include "records/state_directory.h"

namespace test {

namespace fs = std::filesystem;

std::string line(std::initializer_list<std::string> parts) {
  std::string out = kPrefix;
  for (const std::string &part : parts) {
    out += part;
  }
  out += "\n";
  return out;
}

// The line comes out as "karnovelt-deploy: CONFIG: KEYSET: karnovelt: failed during PHASE; no
// private data is printed.", with the prefix and the newline added by line().
std::string karnovelt_failed(const std::string &config, const std::string &keyset,
                             const std::string &phase) {
  return line({config, ": ", keyset, ": karnovelt: failed during ", phase,
               "; no private data is printed."});
}

std::string installed(const std::string &relative) {
  return std::string(DEPLOY_PREFIX) + "/" + relative;
}

// The environment override counts only while |prefix| is the installed one. use_stand_in asks
// before it changes the prefix, so an override is what gets copied; afterwards the copy's own hook
// is returned.
std::string certbot_hook(const std::string &prefix) {
  const char *other = getenv("KARNOVELT_DEPLOY_TEST_HOOK");
  if (other != nullptr && prefix == DEPLOY_PREFIX) {
    return other;
  }
  return prefix + "/libexec/karnovelt/certbot-deploy-hook";
}

std::string existing_directory(const std::string &path) {
  fs::path at = path;
  // "/" has no relative part, so the climb ends there at the latest. With only /etc present,
  // "/etc/a/b" goes to "/etc/a" and then "/etc".
  while (!fs::is_directory(at) && at.has_relative_path()) {
    at = at.parent_path();
  }
  return at.string();
}

// The strings are captured by value, as the function returned runs later, in the child. Overlay
// puts the leftmost lowerdir on top, so a file in |layer| hides the machine's file of the same
// name; without an upperdir the mount is read-only. An unescaped colon or comma in either path
// would split the options.
std::function<bool()> over_machine(const std::string &layer, const std::string &machine_dir) {
  std::string type = layer.empty() ? "tmpfs" : "overlay";
  std::string options = layer.empty() ? "mode=0755" : "lowerdir=" + layer + ":" + machine_dir;
  return [type, options, machine_dir]() {
    // The order matters: the namespace must be separate before propagation is changed, and
    // propagation must be private before the mount, or the mount could spread to the machine's own
    // namespace. The first failure ends the chain with false.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(type.c_str(), machine_dir.c_str(), type.c_str(), 0, options.c_str()) == 0;
  };
}

bool waiting_for_lock(pid_t pid, const std::string &program, const std::string &lock_prefix) {
  std::string proc = "/proc/" + std::to_string(pid);
  // A descriptor may close between the listing and the readlink; the error then gives an empty
  // path, which matches no non-empty prefix, and the search goes on.
  auto holds_lock_file = [&] {
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator(proc + "/fd", ignored)) {
      if (fs::read_symlink(entry.path(), ignored).string().rfind(lock_prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 5000; i++) {
    std::error_code ignored;
    // Both conditions must hold in the same round. Between fork and exec the child still has the
    // test's executable, and descriptors seen then say nothing about the program.
    if (fs::read_symlink(proc + "/exe", ignored) == program && holds_lock_file()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

RunRequest under_strace(const RunRequest &program, const std::string &trace,
                        const std::vector<std::string> &options) {
  // Starting from a copy keeps the request's other settings, such as its environment and in_child;
  // only the program, argv0 and the arguments are rewritten.
  RunRequest out = program;
  out.program = "/usr/bin/strace";
  out.argv0 = "strace";
  out.args = {"-qq", "-o", trace};
  // LeakSanitizer cannot run in a traced process: a sanitized program runs
  // without it under strace.
  const char *asan_options = getenv("ASAN_OPTIONS");
  // The -E option sets the variable for the traced program alone. detect_leaks=0 goes last so that
  // it overrides an earlier setting of the same option; with ASAN_OPTIONS unset the value is just
  // ":detect_leaks=0".
  out.args.insert(out.args.end(),
                  {"-E", std::string("ASAN_OPTIONS=") +
                             (asan_options != nullptr ? asan_options : "") + ":detect_leaks=0"});
  out.args.insert(out.args.end(), options.begin(), options.end());
  // Without "--", strace could take what follows for options of its own.
  out.args.push_back("--");
  out.args.push_back(program.program);
  out.args.insert(out.args.end(), program.args.begin(), program.args.end());
  return out;
}

bool is_private_name(const std::string &name) {
  const std::string prefix = ".karnovelt-deploy-";
  // The prefix has 18 characters, so a match is exactly 50 long. The length is tested first, and
  // uppercase digits do not count.
  return name.size() == prefix.size() + 32 && name.compare(0, prefix.size(), prefix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

void give_to_other(const std::string &path) {
  // lchown changes a symbolic link itself and not its target. The same number serves as uid and
  // gid.
  if (lchown(path.c_str(), kOtherUser, kOtherUser) != 0) {
    throw std::runtime_error("cannot give " + path + " away");
  }
}

void DeployTest::SetUp() {
  prefix = DEPLOY_PREFIX;
  forbid_in_output(password);
  // "live" is made here because make_lineage creates only the last directory of its path. The lock
  // and state directories are merely named, not created.
  for (const char *sub : {"conf", "service", "secrets", "live"}) {
    ASSERT_EQ(mkdir(dir.file(sub).c_str(), 0755), 0) << sub;
  }
  ASSERT_EQ(chmod(config_dir.c_str(), 0700), 0);
  write_file(password_file, password + "\n", 0600);
  // The lineage comes before the configuration, whose file name is taken from it.
  lineage = make_lineage("www.example.test", rsa_key(2048));
  write_config(lineage.name + ".conf", keyset);
}

Lineage DeployTest::make_lineage(const std::string &name, EVP_PKEY *key) {
  Lineage out;
  out.name = name;
  out.dir = dir.file("live/" + name);
  out.key = out.dir + "/privkey.pem";
  out.chain = out.dir + "/fullchain.pem";
  // The directory must be new: a second lineage of the same name throws here.
  if (mkdir(out.dir.c_str(), 0700) != 0) {
    throw std::runtime_error("cannot make " + out.dir);
  }
  Chain chain = make_chain(2, key);
  write_file(out.key, pem_key(key, KeyEncoding::pkcs8), 0600);
  write_file(out.chain, chain.pem(), 0644);
  // The DER copies keep the order of the PEM file, which is the order keyset_holds compares
  // against.
  for (const X509Ptr &cert : chain.certs) {
    out.chain_der.push_back(der_certificate(cert.get()));
  }
  return out;
}

void DeployTest::write_config(const std::string &file, const std::string &keyset_path,
                              const std::map<std::string, std::string> &extra) {
  // The reload appends one line each time it runs, so the size of reloads() counts the reloads.
  // Its two variables are left for the shell that runs the command to expand.
  std::map<std::string, std::string> values = {
      {"keyset", keyset_path},
      {"label", "service key"},
      {"password_file", password_file},
      {"library", LIBCL_DEFAULT_LIBRARY},
      {"mode", "0640"},
      {"owner", "nobody:nogroup"},
      {"reload", "echo \"$KARNOVELT_KEYSET $RENEWED_LINEAGE\" >> " + reload_log},
  };
  for (const auto &[key, value] : extra) {
    values[key] = value;
  }
  std::string text = "# written by the test\n";
  for (const auto &[key, value] : values) {
    // An empty value leaves the line out altogether, so {{"reload", ""}} in |extra| gives a
    // configuration without a reload.
    if (!value.empty()) {
      text += key;
      text += " = ";
      text += value;
      text += "\n";
    }
  }
  write_file(config_dir + "/" + file, text, 0600);
}

void DeployTest::use_stand_in() {
  std::string copy = dir.file("prefix");
  // Parents come before their children, and "" is the copy's root. The directories must not exist
  // yet, so this can be called only once per test.
  for (const char *sub : {"", "/bin", "/sbin", "/libexec", "/libexec/karnovelt"}) {
    ASSERT_EQ(mkdir((copy + sub).c_str(), 0755), 0) << sub;
  }
  const std::string hook = "libexec/karnovelt/certbot-deploy-hook";
  for (const std::string &program : std::vector<std::string>{"sbin/karnovelt-deploy", hook,
                                                             "libexec/karnovelt/dehydrated-hook"}) {
    std::string from = program == hook ? certbot_hook(prefix) : installed(program);
    fs::copy_file(from, fs::path(copy) / program);
  }
  fs::copy_file(installed("libexec/karnovelt/keyset-proof"),
                copy + "/libexec/karnovelt/keyset-proof");
  fs::copy_file(STAND_IN_KARNOVELT, copy + "/bin/karnovelt");
  // The prefix changes last, since certbot_hook above must still see the installed one. Requests
  // built before this point keep the old programs.
  prefix = copy;
}

std::vector<std::string> DeployTest::base_env() const {
  return {"KARNOVELT_DEPLOY_CONFIG_DIR=" + config_dir, "KARNOVELT_DEPLOY_LOCK_DIR=" + lock_dir,
          "KARNOVELT_STATE_DIR=" + state_dir};
}

RunRequest DeployTest::request(const std::string &program, const std::vector<std::string> &args,
                               const std::vector<std::string> &env) const {
  RunRequest out;
  out.program = prefix + "/" + program;
  out.argv0 = out.program;
  out.args = args;
  // A variable given here takes the place of the base environment's.
  for (const std::string &entry : base_env()) {
    // The "=" stays part of the name, so that a longer variable name with the same beginning does
    // not displace this one.
    std::string name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(env.begin(), env.end(),
                     [&](const std::string &given) { return given.rfind(name, 0) == 0; })) {
      out.env.push_back(entry);
    }
  }
  out.env.insert(out.env.end(), env.begin(), env.end());
  return out;
}

RunRequest DeployTest::certbot_request(const std::string &name) const {
  RunRequest out =
      request("", {},
              {"RENEWED_LINEAGE=" + dir.file("live/" + (name.empty() ? lineage.name : name)),
               "RENEWED_DOMAINS=" + lineage.name});
  // The hook may lie outside the prefix when the environment names another, so the path that
  // request() built is replaced, in argv0 too.
  out.program = certbot_hook(prefix);
  out.argv0 = out.program;
  return out;
}

RunResult DeployTest::run_certbot(const std::string &name) const {
  return run(certbot_request(name));
}

bool DeployTest::keyset_holds(const std::string &path,
                              const std::vector<std::string> &chain_der) const {
  struct stat status;
  // lstat does not follow links, so a symbolic link to a good keyset is refused.
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  try {
    // The certificates are compared without the password; a file that cannot be read or parsed
    // throws, and that counts as not holding them.
    if (stored_certificates(read_file(path)) != chain_der) {
      return false;
    }
  } catch (const std::exception &) {
    return false;
  }
  Library toolkit(default_library());
  if (toolkit.api.init() != CRYPT_OK) {
    return false;
  }
  // The result is kept so that end() runs whether or not the keyset opened, matching the
  // successful init().
  int status_read = read_test_keyset(toolkit.api, path, "service key", password);
  toolkit.api.end();
  return status_read == 0;
}

std::vector<std::string> DeployTest::entries(const std::string &path) {
  std::vector<std::string> names;
  ScratchDir::list(path, &names);
  return names;
}

// Failures are noted with EXPECT because ASSERT cannot be used in a function that returns a value.
// The caller therefore goes on after a failure, with a record that may be unfilled.
DeployRecord DeployTest::record(const std::string &name) const {
  UniqueFd fd;
  char err[1024] = "";
  DeployRecord out;
  EXPECT_EQ(open_state_directory(state_dir.c_str(), false, &fd, err, sizeof(err)), FileStatus::ok)
      << err;
  EXPECT_EQ(read_record(fd.get(), name.empty() ? lineage.name : name, &out, err, sizeof(err)),
            FileStatus::ok)
      << err;
  return out;
}

RunResult DeployTest::check(const std::vector<std::string> &args) const {
  std::vector<std::string> all = {"--check"};
  all.insert(all.end(), args.begin(), args.end());
  return run(request("sbin/karnovelt-deploy", all));
}

// The run also reloads once, so a test that calls this starts with one line in the reload log.
std::string DeployTest::publish_first() {
  RunResult result = run_certbot();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(keyset_holds(keyset, lineage.chain_der));
  return read_file(keyset);
}

// The pipe carries the ready byte. When an exception leaves here after the fork, pid_ is set and
// the destructor still ends and reaps the child.
void OtherAccount::start(const Body &body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    close(fds[0]);
    // The groups and the gid must go first, while the child is still root; after setuid it could
    // no longer change them. Status 3 is reached without a ready byte, so start throws.
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
      _exit(3);
    }
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // process.
    _exit(body(fds[1]));
  }
  // The parent must drop its write end: if the child dies before it is ready, the read below then
  // sees end of file and returns 0 instead of blocking forever.
  close(fds[1]);
  char byte;
  ssize_t n = read(fds[0], &byte, 1);
  close(fds[0]);
  if (n != 1) {
    throw std::runtime_error("the other account did not get ready");
  }
}

int OtherAccount::finish() {
  if (pid_ < 0) {
    return -1;
  }
  int status = 0;
  // The child gets 100 polls of 10 ms, about one second, to end by itself. Round 99 kills and
  // reaps it after its sleep; a child that exited during that sleep still yields its own status.
  for (int waited = 0; waited < 100 && waitpid(pid_, &status, WNOHANG) == 0; waited++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waited == 99) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // Clearing the id makes a second finish return -1 and keeps the destructor from signalling a
  // process that has since taken the same number.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

OtherAccount::~OtherAccount() {
  // The test must exclude -1, since kill(-1) would signal every process it may reach.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

namespace {

// first_name waits on the inotify descriptor |fd| for an event on a name
// other than |except|, at most a minute, and returns it, or "".
std::string first_name(int fd, const std::string &except) {
  // The alignment is needed because the bytes are read in place as inotify_event structures. One
  // read can return several events.
  alignas(struct inotify_event) char buffer[4096];
  struct pollfd pfd = {fd, POLLIN, 0};
  while (poll(&pfd, 1, 60000) == 1) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    for (ssize_t offset = 0; offset < n;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + offset);
      // Events vary in length: a 16-byte header with a 16-byte name field moves the offset by 32.
      // A failed read gives -1 and skips the loop.
      offset += static_cast<ssize_t>(sizeof(*event) + event->len);
      // An event on the watched directory itself has no name and a len of 0. The name field is
      // padded with nulls, and the string ends at the first.
      std::string name = event->len > 0 ? event->name : "";
      if (!name.empty() && name != except) {
        return name;
      }
    }
  }
  return "";
}

}  // namespace

OtherAccount::Body watch_and_act(const std::string &dir, uint32_t events, const std::string &except,
                                 const std::function<int(const std::string &name)> &act) {
  return [=](int ready_fd) {
    int fd = inotify_init1(IN_CLOEXEC);
    // The watch is in place before the ready byte is sent, so whatever happens after start returns
    // is queued even if this child has not reached its poll. A failure returns 4 with no byte,
    // which makes start throw.
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), events) < 0 || write(ready_fd, "r", 1) != 1) {
      return 4;
    }
    close(ready_fd);
    std::string name = first_name(fd, except);
    return name.empty() ? 2 : act(name);
  };
}

SystemLog::SystemLog(const std::string &dir) : dir_(dir) {
  // dev/ is the run's /dev: a link to each real entry, which the run sees
  // under old-dev/, and log, the socket.
  for (const char *sub : {"", "/dev", "/old-dev"}) {
    if (mkdir((dir_ + sub).c_str(), 0755) != 0) {
      throw std::runtime_error("cannot make " + dir_ + sub);
    }
  }
  // These links dangle until attach binds the real /dev at old-dev inside the run. "log" is
  // skipped to leave its name free for the link to the socket.
  for (const auto &entry : fs::directory_iterator("/dev")) {
    std::string name = entry.path().filename();
    if (name != "log" &&
        symlink((dir_ + "/old-dev/" + name).c_str(), (dir_ + "/dev/" + name).c_str()) != 0) {
      throw std::runtime_error("cannot link /dev/" + name);
    }
  }
  std::string socket_path = dir_ + "/log.sock";
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The path and its null must fit in sun_path, 108 bytes on Linux, so |dir| has to be short.
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0 ||
      bind(socket_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
      symlink(socket_path.c_str(), (dir_ + "/dev/log").c_str()) != 0) {
    throw std::runtime_error("cannot make the log socket");
  }
}

SystemLog::~SystemLog() {
  if (socket_ >= 0) {
    close(socket_);
  }
}

// This replaces any in_child already set, so it cannot be combined with over_machine on one
// request. The paths are copied into the function, but this object must outlive the run for its
// socket to receive anything.
void SystemLog::attach(RunRequest *request) const {
  std::string old_dev = dir_ + "/old-dev";
  std::string dev = dir_ + "/dev";
  request->in_child = [old_dev, dev]() {
    // The real /dev is bound at old-dev before the second bind covers it; in the other order the
    // links would lead back to themselves. MS_REC brings along mounts below /dev, such as pts.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("/dev", old_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           mount(dev.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0;
  };
}

std::vector<std::string> SystemLog::messages() {
  std::vector<std::string> out;
  char datagram[8192];
  ssize_t n = 0;
  // Each datagram is one message. MSG_DONTWAIT makes recv fail once the queue is empty, which ends
  // the loop, so call this after the run has finished.
  while ((n = recv(socket_, datagram, sizeof(datagram), MSG_DONTWAIT)) > 0) {
    std::string message(datagram, static_cast<size_t>(n));
    // "<30>Jan 1 00:00:00 karnovelt-deploy[12]: published" becomes "published". The search for "]:
    // " starts at the identity, so an earlier one is not taken; a message lacking either part is
    // kept whole.
    size_t identity = message.find(" karnovelt-deploy[");
    size_t start = identity == std::string::npos ? identity : message.find("]: ", identity);
    out.push_back(start == std::string::npos ? message : message.substr(start + 3));
  }
  return out;
}

// |hung| must outlive the run and start as false, as it is only ever set to true. The seconds are
// counted from the return of |then|, not from the program's start.
std::function<void(pid_t)> with_deadline(int seconds, bool *hung,
                                         const std::function<void(pid_t)> &then) {
  return [=](pid_t pid) {
    if (then) {
      then(pid);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string field;
      // The command name in parentheses may contain spaces, so the text up to ")" is skipped
      // first; from "12 (name) S 1" the state read is "S".
      std::getline(stat, field, ')');
      char state = 0;
      stat >> state;
      // A stat file that cannot be read means the process is gone, and Z that it has ended but is
      // not yet reaped. Neither counts as hung.
      if (!stat || state == 'Z') {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *hung = true;
    kill(pid, SIGKILL);
  };
}

}  // namespace test

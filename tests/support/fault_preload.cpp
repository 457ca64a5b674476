// SPDX-License-Identifier: Apache-2.0
// An LD_PRELOAD library for the tests: it stands in front of chosen system and
// OpenSSL calls made by the program's own code, traces them, and makes a
// chosen call fail on demand. Calls from other libraries (libcrypto, libcl,
// the loader) pass through untouched and uncounted.
//
// Settings, from the environment of the process under test:
//   KARNOVELT_FAULT        name[:n][,name[:n]...]: the n-th call (default the
//                          first) of each name fails
//   KARNOVELT_FAULT_AFTER  name[:n][,...]: the n-th call of each name is made,
//                          and then reported as failed with errno
//                          KARNOVELT_FAULT_AFTER_ERRNO (default EIO), as a
//                          file system may answer a retried request; linkat
//                          and renameat take it, and "create" stands for
//                          every exclusive create (open or openat with
//                          O_CREAT and O_EXCL) by any code, the toolkit's
//                          included: the file is made, then the call fails
//   KARNOVELT_FAULT_TRACE  file to which one line per intercepted call is
//                          appended: the name, and for some calls an argument
//   KARNOVELT_FAKE_EXE     what readlink of "/proc/self/exe" reports
//   KARNOVELT_RAND_RESULT  what a failing RAND_bytes returns (default 0)
//   KARNOVELT_RAND_FILL    hex digits: RAND_bytes repeats these bytes instead
//                          of drawing random ones
//   KARNOVELT_HOLD         name[:n]: the n-th call of that name traces "hold <name>"
//                          and waits, before it goes on, until the file named by
//                          KARNOVELT_HOLD_RELEASE exists (at most a minute)
//   KARNOVELT_DUMPABLE_LOG file to which the name of each intercepted call
//                          made while the process is dumpable is appended,
//                          and "exit" when it is still dumpable at its end
//   KARNOVELT_GETENV_LOG   file to which the name of each variable that
//                          libcrypto looks up in the environment is appended
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "preload_calls.h"

// Two things here hold only for x86-64 Linux with glibc: direct_call decodes
// the bytes of x86-64 call instructions to tell the program's own calls from
// tail calls, and the stream faults set glibc's own error flag in FILE. On
// any other target both would quietly misjudge calls, so refuse to build.
#if !defined(__x86_64__) || !defined(__linux__) || !defined(__GLIBC__)
#error "the fault preload library decodes x86-64 calls and glibc's FILE; port both first"
#endif

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/safestack.h>
#include <openssl/x509.h>

// The fortified forms that a program built with _FORTIFY_SOURCE calls.
extern "C" int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args);
extern "C" ssize_t __readlink_chk(const char *path, char *buffer, size_t size,
                                  size_t buffer_size) noexcept;

namespace {

constexpr int kMaxFaults = 16;
constexpr int kMaxNames = 64;

preload::ChosenCall faults[kMaxFaults];
int fault_count = 0;
preload::ChosenCall faults_after[kMaxFaults];
int fault_after_count = 0;
int fault_after_errno = EIO;
long create_count = 0;
preload::CallCounts<kMaxNames> counts;
int trace_fd = -1;
const char *fake_exe = nullptr;
int rand_result = 0;
unsigned char rand_fill[64];
size_t rand_fill_len = 0;
preload::ChosenCall hold = {"", 0};
const char *hold_release = nullptr;
int dumpable_fd = -1;
int getenv_fd = -1;

struct Range {
  uintptr_t start;
  uintptr_t end;
};
Range program_ranges[16];
int program_range_count = 0;

int record_program(struct dl_phdr_info *info, size_t, void *) {
  // The first object reported is the executable itself.
  for (int i = 0; i < info->dlpi_phnum && program_range_count < 16; i++) {
    const ElfW(Phdr) &phdr = info->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD) {
      uintptr_t start = info->dlpi_addr + phdr.p_vaddr;
      program_ranges[program_range_count++] = {start, start + phdr.p_memsz};
    }
  }
  return 1;
}

bool from_program(const void *return_address) {
  uintptr_t address = reinterpret_cast<uintptr_t>(return_address);
  for (int i = 0; i < program_range_count; i++) {
    if (address >= program_ranges[i].start && address < program_ranges[i].end) {
      return true;
    }
  }
  return false;
}

__attribute__((constructor)) void configure() {
  dl_iterate_phdr(record_program, nullptr);
  if (const char *trace = getenv("KARNOVELT_FAULT_TRACE")) {
    trace_fd = open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  for (auto [name, fd] : {std::pair{"KARNOVELT_DUMPABLE_LOG", &dumpable_fd},
                          std::pair{"KARNOVELT_GETENV_LOG", &getenv_fd}}) {
    if (const char *log = getenv(name)) {
      *fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
  }
  fake_exe = getenv("KARNOVELT_FAKE_EXE");
  if (const char *value = getenv("KARNOVELT_RAND_RESULT")) {
    rand_result = static_cast<int>(
        preload::parse_number(value, '\0', INT_MIN, INT_MAX, "KARNOVELT_RAND_RESULT"));
  }
  if (const char *hex = getenv("KARNOVELT_RAND_FILL")) {
    for (size_t i = 0; hex[2 * i] != '\0' && hex[2 * i + 1] != '\0' && i < sizeof(rand_fill); i++) {
      char digits[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
      rand_fill[rand_fill_len++] = static_cast<unsigned char>(strtoul(digits, nullptr, 16));
    }
  }
  const char *list = getenv("KARNOVELT_FAULT");
  while (list != nullptr && *list != '\0' && fault_count < kMaxFaults) {
    list = preload::parse_call(list, &faults[fault_count++], "KARNOVELT_FAULT");
  }
  list = getenv("KARNOVELT_FAULT_AFTER");
  while (list != nullptr && *list != '\0' && fault_after_count < kMaxFaults) {
    list = preload::parse_call(list, &faults_after[fault_after_count++], "KARNOVELT_FAULT_AFTER");
  }
  if (const char *value = getenv("KARNOVELT_FAULT_AFTER_ERRNO")) {
    fault_after_errno = static_cast<int>(
        preload::parse_number(value, '\0', 1, 4095, "KARNOVELT_FAULT_AFTER_ERRNO"));
  }
  if (const char *value = getenv("KARNOVELT_HOLD")) {
    preload::parse_call(value, &hold, "KARNOVELT_HOLD");
    hold_release = getenv("KARNOVELT_HOLD_RELEASE");
  }
}

void append_line(int fd, const char *text) {
  if (fd >= 0) {
    char line[256];
    int len = snprintf(line, sizeof(line), "%s\n", text);
    ssize_t ignored = write(fd, line, static_cast<size_t>(len));
    (void)ignored;
  }
}

// The real prctl: the interposer below stands in front of it.
int get_dumpable() {
  static auto real = reinterpret_cast<int (*)(int, ...)>(dlsym(RTLD_NEXT, "prctl"));
  return real(PR_GET_DUMPABLE, 0, 0, 0, 0);
}

__attribute__((destructor)) void check_dumpable_at_exit() {
  if (dumpable_fd >= 0 && get_dumpable() != 0) {
    append_line(dumpable_fd, "exit");
  }
}

void trace(const char *name, const char *detail) {
  if (dumpable_fd >= 0 && get_dumpable() != 0) {
    append_line(dumpable_fd, name);
  }
  if (trace_fd < 0) {
    return;
  }
  // Room for the longest path the program handles; one write keeps each line
  // whole when two processes trace into the same file.
  char line[8192];
  int len = detail != nullptr ? snprintf(line, sizeof(line), "%s %s\n", name, detail)
                              : snprintf(line, sizeof(line), "%s\n", name);
  if (len > 0 && static_cast<size_t>(len) < sizeof(line)) {
    ssize_t ignored = write(trace_fd, line, static_cast<size_t>(len));
    (void)ignored;
  }
}

// direct_call reports whether the call that returns to |return_address| was
// made to |self| by the program itself, through its PLT or GOT. An OpenSSL
// function that the program called and that ends in a tail call to another
// interposed function also returns to the program; such calls are not the
// program's own.
bool direct_call(const void *return_address, const void *self) {
  const unsigned char *ret = static_cast<const unsigned char *>(return_address);
  const unsigned char *got = nullptr;
  int32_t displacement;
  if (ret[-6] == 0xFF && ret[-5] == 0x15) {  // call *disp32(%rip)
    memcpy(&displacement, ret - 4, 4);
    got = ret + displacement;
  } else if (ret[-5] == 0xE8) {  // call rel32, to a PLT entry
    memcpy(&displacement, ret - 4, 4);
    const unsigned char *entry = ret + displacement;
    if (!from_program(entry)) {
      return true;
    }
    if (memcmp(entry, "\xf3\x0f\x1e\xfa", 4) == 0) {  // endbr64
      entry += 4;
    }
    if (entry[0] == 0xF2) {  // bnd
      entry += 1;
    }
    if (entry[0] != 0xFF || entry[1] != 0x25) {  // jmp *disp32(%rip)
      return true;
    }
    memcpy(&displacement, entry + 2, 4);
    got = entry + 6 + displacement;
  } else {
    return true;
  }
  const void *target;
  memcpy(&target, got, sizeof(target));
  return target == self;
}

// intercept counts one call of |name| by the program and reports whether it
// is the call that must fail; |*out_call| gets its ordinal, or 0. Calls from
// anywhere else are neither counted nor failed.
bool intercept(const char *name, const void *return_address, const void *self,
               const char *detail = nullptr, long *out_call = nullptr) {
  if (!from_program(return_address) || !direct_call(return_address, self)) {
    return false;
  }
  long call = counts.count(name);
  if (out_call != nullptr) {
    *out_call = call;
  }
  trace(name, detail);
  if (hold_release != nullptr && preload::is_call(hold, name, call)) {
    trace("hold", name);
    const struct timespec pause = {0, 1000000};
    for (int waited = 0; access(hold_release, F_OK) != 0 && waited < 60000; waited++) {
      nanosleep(&pause, nullptr);
    }
  }
  for (int i = 0; i < fault_count; i++) {
    if (preload::is_call(faults[i], name, call)) {
      trace("fault", name);
      return true;
    }
  }
  return false;
}

// fails_after reports whether call |call| of |name|, made by now, is to be
// reported as failed all the same, and then sets errno.
bool fails_after(const char *name, long call) {
  for (int i = 0; i < fault_after_count; i++) {
    if (preload::is_call(faults_after[i], name, call)) {
      trace("fault after", name);
      errno = fault_after_errno;
      return true;
    }
  }
  return false;
}

// create_fails_after reports whether an open with |flags| is an exclusive
// create that KARNOVELT_FAULT_AFTER's "create" chooses; such creates are
// counted whoever makes them.
bool create_fails_after(int flags) {
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) {
    return false;
  }
  return fails_after("create", ++create_count);
}

// made_then_failed ends an exclusive create that made |fd| and is to be
// reported failed: the file stays, the descriptor is closed.
int made_then_failed(int fd) {
  static auto real_close = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  int error = errno;
  real_close(fd);
  errno = error;
  return -1;
}

// read_fake_exe answers a readlink of "/proc/self/exe" with the faked path,
// cut to |size| bytes as readlink cuts.
ssize_t read_fake_exe(char *buffer, size_t size) {
  size_t len = strlen(fake_exe);
  size_t n = len < size ? len : size;
  memcpy(buffer, fake_exe, n);
  return static_cast<ssize_t>(n);
}

// lookup is getenv's own search of the environment, without a call that the
// interposers below would see again.
char *lookup(const char *name) {
  size_t len = strlen(name);
  for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++) {
    if (strncmp(*entry, name, len) == 0 && (*entry)[len] == '=') {
      return *entry + len + 1;
    }
  }
  return nullptr;
}

void log_lookup(const char *name, const void *return_address) {
  Dl_info info;
  if (getenv_fd >= 0 && dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
      strstr(info.dli_fname, "libcrypto") != nullptr) {
    append_line(getenv_fd, name);
  }
}

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The return address of the interposer's caller, and the interposer itself.
#define CALLER_OF(fn) __builtin_return_address(0), reinterpret_cast<const void *>(&(fn))
#define NEXT(fn) next<decltype(&::fn)>(#fn)

}  // namespace

extern "C" {

int setrlimit(__rlimit_resource_t resource, const struct rlimit *limit) {
  if (intercept("setrlimit", CALLER_OF(setrlimit))) {
    errno = EPERM;
    return -1;
  }
  return NEXT(setrlimit)(resource, limit);
}

int getrlimit(__rlimit_resource_t resource, struct rlimit *limit) noexcept {
  if (intercept("getrlimit", CALLER_OF(getrlimit))) {
    errno = EINVAL;
    return -1;
  }
  return NEXT(getrlimit)(resource, limit);
}

mode_t umask(mode_t mask) {
  char detail[16];
  snprintf(detail, sizeof(detail), "%03o", static_cast<unsigned>(mask));
  intercept("umask", CALLER_OF(umask), detail);
  return NEXT(umask)(mask);
}

int stat(const char *path, struct stat *status) {
  if (intercept("stat", CALLER_OF(stat))) {
    errno = EACCES;
    return -1;
  }
  return NEXT(stat)(path, status);
}

int fstat(int fd, struct stat *status) {
  if (intercept("fstat", CALLER_OF(fstat))) {
    errno = EIO;
    return -1;
  }
  return NEXT(fstat)(fd, status);
}

FILE *fopen(const char *path, const char *mode) {
  if (intercept("fopen", CALLER_OF(fopen))) {
    errno = EACCES;
    return nullptr;
  }
  return NEXT(fopen)(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  if (intercept("fopen", CALLER_OF(fopen64))) {
    errno = EACCES;
    return nullptr;
  }
  return NEXT(fopen64)(path, mode);
}

// A failing read sets the stream's error indicator, as a real one does.
size_t fread(void *buffer, size_t size, size_t count, FILE *stream) {
  if (intercept("fread", CALLER_OF(fread))) {
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
    return 0;
  }
  return NEXT(fread)(buffer, size, count, stream);
}

size_t __fread_chk(void *buffer, size_t buffer_size, size_t size, size_t count, FILE *stream) {
  if (intercept("fread", CALLER_OF(__fread_chk))) {
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
    return 0;
  }
  return NEXT(__fread_chk)(buffer, buffer_size, size, count, stream);
}

int ferror(FILE *stream) {
  if (intercept("ferror", CALLER_OF(ferror))) {
    return 1;
  }
  return NEXT(ferror)(stream);
}

// A failing close still closes: only its result is false.
int fclose(FILE *stream) {
  bool fail = intercept("fclose", CALLER_OF(fclose));
  int result = NEXT(fclose)(stream);
  return fail ? EOF : result;
}

// The staging directory and the publication, through directory descriptors.
// Directories and files are told apart in the trace by the call's flags, or
// for fsync by the descriptor's type.
int openat(int dir_fd, const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  if (intercept("openat", CALLER_OF(openat), (flags & O_DIRECTORY) != 0 ? "directory" : "file")) {
    errno = EACCES;
    return -1;
  }
  int fd = NEXT(openat)(dir_fd, path, flags, mode);
  return fd >= 0 && create_fails_after(flags) ? made_then_failed(fd) : fd;
}

int fstatfs(int fd, struct statfs *status) noexcept {
  if (intercept("fstatfs", CALLER_OF(fstatfs))) {
    errno = EIO;
    return -1;
  }
  return NEXT(fstatfs)(fd, status);
}

ssize_t getdents64(int fd, void *buffer, size_t length) noexcept {
  if (intercept("getdents64", CALLER_OF(getdents64))) {
    errno = EIO;
    return -1;
  }
  return NEXT(getdents64)(fd, buffer, length);
}

int mkdirat(int dir_fd, const char *path, mode_t mode) {
  char detail[16];
  snprintf(detail, sizeof(detail), "%04o", static_cast<unsigned>(mode));
  if (intercept("mkdirat", CALLER_OF(mkdirat), detail)) {
    errno = EACCES;
    return -1;
  }
  return NEXT(mkdirat)(dir_fd, path, mode);
}

int fchmodat(int dir_fd, const char *path, mode_t mode, int flags) {
  char detail[16];
  snprintf(detail, sizeof(detail), "%04o", static_cast<unsigned>(mode));
  if (intercept("fchmodat", CALLER_OF(fchmodat), detail)) {
    errno = EACCES;
    return -1;
  }
  return NEXT(fchmodat)(dir_fd, path, mode, flags);
}

int fstatat(int dir_fd, const char *path, struct stat *status, int flags) {
  if (intercept("fstatat", CALLER_OF(fstatat))) {
    errno = EACCES;
    return -1;
  }
  return NEXT(fstatat)(dir_fd, path, status, flags);
}

int fsync(int fd) {
  struct stat status;
  bool directory = NEXT(fstat)(fd, &status) == 0 && S_ISDIR(status.st_mode);
  if (intercept("fsync", CALLER_OF(fsync), directory ? "directory" : "file")) {
    errno = EIO;
    return -1;
  }
  return NEXT(fsync)(fd);
}

int linkat(int from_dir_fd, const char *from, int to_dir_fd, const char *to, int flags) {
  long call = 0;
  if (intercept("linkat", CALLER_OF(linkat), nullptr, &call)) {
    errno = EPERM;
    return -1;
  }
  int result = NEXT(linkat)(from_dir_fd, from, to_dir_fd, to, flags);
  return fails_after("linkat", call) ? -1 : result;
}

int renameat(int from_dir_fd, const char *from, int to_dir_fd, const char *to) noexcept {
  long call = 0;
  if (intercept("renameat", CALLER_OF(renameat), nullptr, &call)) {
    errno = EACCES;
    return -1;
  }
  int result = NEXT(renameat)(from_dir_fd, from, to_dir_fd, to);
  return fails_after("renameat", call) ? -1 : result;
}

int unlinkat(int dir_fd, const char *path, int flags) {
  if (intercept("unlinkat", CALLER_OF(unlinkat),
                (flags & AT_REMOVEDIR) != 0 ? "directory" : "file")) {
    errno = EACCES;
    return -1;
  }
  return NEXT(unlinkat)(dir_fd, path, flags);
}

// Signal dispositions and the signal mask.
sighandler_t signal(int number, sighandler_t handler) {
  char detail[16];
  snprintf(detail, sizeof(detail), "%d", number);
  if (intercept("signal", CALLER_OF(signal), detail)) {
    errno = EINVAL;
    return SIG_ERR;
  }
  return NEXT(signal)(number, handler);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old_set) noexcept {
  if (intercept("sigprocmask", CALLER_OF(sigprocmask), how == SIG_BLOCK ? "block" : "set")) {
    errno = EINVAL;
    return -1;
  }
  return NEXT(sigprocmask)(how, set, old_set);
}

ssize_t readlink(const char *path, char *buffer, size_t size) {
  if (intercept("readlink", CALLER_OF(readlink))) {
    errno = EACCES;
    return -1;
  }
  if (fake_exe != nullptr && strcmp(path, "/proc/self/exe") == 0) {
    return read_fake_exe(buffer, size);
  }
  return NEXT(readlink)(path, buffer, size);
}

ssize_t __readlink_chk(const char *path, char *buffer, size_t size, size_t buffer_size) noexcept {
  if (intercept("readlink", CALLER_OF(__readlink_chk))) {
    errno = EACCES;
    return -1;
  }
  if (fake_exe != nullptr && strcmp(path, "/proc/self/exe") == 0) {
    return read_fake_exe(buffer, size);
  }
  return NEXT(__readlink_chk)(path, buffer, size, buffer_size);
}

void *dlopen(const char *path, int flags) {
  if (intercept("dlopen", CALLER_OF(dlopen), path)) {
    return nullptr;
  }
  return NEXT(dlopen)(path, flags);
}

int dlclose(void *handle) {
  intercept("dlclose", CALLER_OF(dlclose));
  return NEXT(dlclose)(handle);
}

int RAND_bytes(unsigned char *buffer, int count) {
  if (intercept("RAND_bytes", CALLER_OF(RAND_bytes))) {
    return rand_result;
  }
  if (rand_fill_len > 0 && from_program(__builtin_return_address(0))) {
    for (int i = 0; i < count; i++) {
      buffer[i] = rand_fill[static_cast<size_t>(i) % rand_fill_len];
    }
    return 1;
  }
  return NEXT(RAND_bytes)(buffer, count);
}

void OPENSSL_cleanse(void *buffer, size_t len) {
  char detail[32];
  snprintf(detail, sizeof(detail), "%zu", len);
  intercept("OPENSSL_cleanse", CALLER_OF(OPENSSL_cleanse), detail);
  NEXT(OPENSSL_cleanse)(buffer, len);
}

void *CRYPTO_malloc(size_t num, const char *file, int line) {
  if (intercept("CRYPTO_malloc", CALLER_OF(CRYPTO_malloc))) {
    return nullptr;
  }
  return NEXT(CRYPTO_malloc)(num, file, line);
}

void CRYPTO_free(void *ptr, const char *file, int line) {
  intercept("CRYPTO_free", CALLER_OF(CRYPTO_free));
  NEXT(CRYPTO_free)(ptr, file, line);
}

void EVP_PKEY_free(EVP_PKEY *key) {
  intercept("EVP_PKEY_free", CALLER_OF(EVP_PKEY_free));
  NEXT(EVP_PKEY_free)(key);
}

// Output calls are traced only, so that tests can order what was written
// against the calls around it.
int puts(const char *text) {
  intercept("puts", CALLER_OF(puts));
  return NEXT(puts)(text);
}

int fflush(FILE *stream) {
  intercept("fflush", CALLER_OF(fflush));
  return NEXT(fflush)(stream);
}

size_t fwrite(const void *buffer, size_t size, size_t count, FILE *stream) {
  intercept("fwrite", CALLER_OF(fwrite));
  return NEXT(fwrite)(buffer, size, count, stream);
}

int fprintf(FILE *stream, const char *format, ...) {
  intercept("fprintf", CALLER_OF(fprintf));
  va_list args;
  va_start(args, format);
  int result = vfprintf(stream, format, args);
  va_end(args);
  return result;
}

int __fprintf_chk(FILE *stream, int flag, const char *format, ...) {
  intercept("fprintf", CALLER_OF(__fprintf_chk));
  va_list args;
  va_start(args, format);
  int result = __vfprintf_chk(stream, flag, format, args);
  va_end(args);
  return result;
}

OPENSSL_STACK *OPENSSL_sk_new_null(void) {
  if (intercept("OPENSSL_sk_new_null", CALLER_OF(OPENSSL_sk_new_null))) {
    return nullptr;
  }
  return NEXT(OPENSSL_sk_new_null)();
}

int OPENSSL_sk_push(OPENSSL_STACK *stack, const void *data) {
  if (intercept("OPENSSL_sk_push", CALLER_OF(OPENSSL_sk_push))) {
    return 0;
  }
  return NEXT(OPENSSL_sk_push)(stack, data);
}

PKCS7 *PKCS7_new(void) {
  if (intercept("PKCS7_new", CALLER_OF(PKCS7_new))) {
    return nullptr;
  }
  return NEXT(PKCS7_new)();
}

// A failing encoder reports an error and writes nothing.
int i2d_PKCS7(const PKCS7 *pkcs7, unsigned char **out) {
  if (intercept("i2d_PKCS7", CALLER_OF(i2d_PKCS7))) {
    return -1;
  }
  return NEXT(i2d_PKCS7)(pkcs7, out);
}

int i2d_X509(const X509 *cert, unsigned char **out) {
  if (intercept("i2d_X509", CALLER_OF(i2d_X509))) {
    return -1;
  }
  return NEXT(i2d_X509)(cert, out);
}

// The decoding and checking calls whose results the program judges; each
// fails the way the real call reports failure.
EVP_PKEY *PEM_read_PrivateKey(FILE *file, EVP_PKEY **key, pem_password_cb *callback,
                              void *user_data) {
  if (intercept("PEM_read_PrivateKey", CALLER_OF(PEM_read_PrivateKey))) {
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_DECRYPT);
    return nullptr;
  }
  return NEXT(PEM_read_PrivateKey)(file, key, callback, user_data);
}

int EVP_PKEY_get_base_id(const EVP_PKEY *key) {
  if (intercept("EVP_PKEY_get_base_id", CALLER_OF(EVP_PKEY_get_base_id))) {
    return EVP_PKEY_EC;
  }
  return NEXT(EVP_PKEY_get_base_id)(key);
}

const RSA *EVP_PKEY_get0_RSA(const EVP_PKEY *key) {
  if (intercept("EVP_PKEY_get0_RSA", CALLER_OF(EVP_PKEY_get0_RSA))) {
    return nullptr;
  }
  return NEXT(EVP_PKEY_get0_RSA)(key);
}

int EVP_PKEY_get_bits(const EVP_PKEY *key) {
  if (intercept("EVP_PKEY_get_bits", CALLER_OF(EVP_PKEY_get_bits))) {
    return 1024;
  }
  return NEXT(EVP_PKEY_get_bits)(key);
}

int RSA_get_multi_prime_extra_count(const RSA *rsa) {
  if (intercept("RSA_get_multi_prime_extra_count", CALLER_OF(RSA_get_multi_prime_extra_count))) {
    return 1;
  }
  return NEXT(RSA_get_multi_prime_extra_count)(rsa);
}

int BN_is_negative(const BIGNUM *value) {
  if (intercept("BN_is_negative", CALLER_OF(BN_is_negative))) {
    return 1;
  }
  return NEXT(BN_is_negative)(value);
}

int BN_num_bits(const BIGNUM *value) {
  if (intercept("BN_num_bits", CALLER_OF(BN_num_bits))) {
    return 4097;
  }
  return NEXT(BN_num_bits)(value);
}

int BN_bn2bin(const BIGNUM *value, unsigned char *out) {
  if (intercept("BN_bn2bin", CALLER_OF(BN_bn2bin))) {
    return 0;
  }
  return NEXT(BN_bn2bin)(value, out);
}

// A reader that fails leaves an error other than "no start line" queued.
X509 *PEM_read_X509(FILE *file, X509 **cert, pem_password_cb *callback, void *user_data) {
  if (intercept("PEM_read_X509", CALLER_OF(PEM_read_X509))) {
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
    return nullptr;
  }
  return NEXT(PEM_read_X509)(file, cert, callback, user_data);
}

int X509_check_private_key(const X509 *cert, const EVP_PKEY *key) {
  if (intercept("X509_check_private_key", CALLER_OF(X509_check_private_key))) {
    return 0;
  }
  return NEXT(X509_check_private_key)(cert, key);
}

int X509_cmp_current_time(const ASN1_TIME *when) {
  if (intercept("X509_cmp_current_time", CALLER_OF(X509_cmp_current_time))) {
    return 0;
  }
  return NEXT(X509_cmp_current_time)(when);
}

int X509_check_issued(X509 *issuer, X509 *subject) {
  if (intercept("X509_check_issued", CALLER_OF(X509_check_issued))) {
    return X509_V_ERR_SUBJECT_ISSUER_MISMATCH;
  }
  return NEXT(X509_check_issued)(issuer, subject);
}

EVP_PKEY *X509_get_pubkey(X509 *cert) {
  if (intercept("X509_get_pubkey", CALLER_OF(X509_get_pubkey))) {
    return nullptr;
  }
  return NEXT(X509_get_pubkey)(cert);
}

int X509_verify(X509 *cert, EVP_PKEY *key) {
  if (intercept("X509_verify", CALLER_OF(X509_verify))) {
    return 0;
  }
  return NEXT(X509_verify)(cert, key);
}

int PKCS7_set_type(PKCS7 *pkcs7, int type) {
  if (intercept("PKCS7_set_type", CALLER_OF(PKCS7_set_type))) {
    return 0;
  }
  return NEXT(PKCS7_set_type)(pkcs7, type);
}

int PKCS7_content_new(PKCS7 *pkcs7, int type) {
  if (intercept("PKCS7_content_new", CALLER_OF(PKCS7_content_new))) {
    return 0;
  }
  return NEXT(PKCS7_content_new)(pkcs7, type);
}

long PKCS7_ctrl(PKCS7 *pkcs7, int command, long value, char *pointer) {
  if (intercept("PKCS7_ctrl", CALLER_OF(PKCS7_ctrl))) {
    return 0;
  }
  return NEXT(PKCS7_ctrl)(pkcs7, command, value, pointer);
}

int PKCS7_add_certificate(PKCS7 *pkcs7, X509 *cert) {
  if (intercept("PKCS7_add_certificate", CALLER_OF(PKCS7_add_certificate))) {
    return 0;
  }
  return NEXT(PKCS7_add_certificate)(pkcs7, cert);
}

// Hardening, and the opening of input files so that it cannot block.
int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  unsigned long values[4];
  for (unsigned long &value : values) {
    value = va_arg(args, unsigned long);
  }
  va_end(args);
  if (intercept("prctl", CALLER_OF(prctl))) {
    errno = EINVAL;
    return -1;
  }
  return NEXT(prctl)(option, values[0], values[1], values[2], values[3]);
}

int CRYPTO_set_mem_functions(CRYPTO_malloc_fn malloc_fn, CRYPTO_realloc_fn realloc_fn,
                             CRYPTO_free_fn free_fn) {
  if (intercept("CRYPTO_set_mem_functions", CALLER_OF(CRYPTO_set_mem_functions))) {
    return 0;
  }
  return NEXT(CRYPTO_set_mem_functions)(malloc_fn, realloc_fn, free_fn);
}

int OPENSSL_init_crypto(uint64_t options, const OPENSSL_INIT_SETTINGS *settings) {
  if (intercept("OPENSSL_init_crypto", CALLER_OF(OPENSSL_init_crypto))) {
    return 0;
  }
  return NEXT(OPENSSL_init_crypto)(options, settings);
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  bool with_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  unsigned mode = with_mode ? va_arg(args, unsigned) : 0;
  va_end(args);
  if (intercept("open", CALLER_OF(open))) {
    errno = EACCES;
    return -1;
  }
  int fd = NEXT(open)(path, flags, mode);
  return fd >= 0 && create_fails_after(flags) ? made_then_failed(fd) : fd;
}

int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void *value = va_arg(args, void *);
  va_end(args);
  if (intercept("fcntl", CALLER_OF(fcntl))) {
    errno = EBADF;
    return -1;
  }
  return NEXT(fcntl)(fd, command, value);
}

FILE *fdopen(int fd, const char *mode) {
  if (intercept("fdopen", CALLER_OF(fdopen))) {
    errno = ENOMEM;
    return nullptr;
  }
  return NEXT(fdopen)(fd, mode);
}

// A failing close still closes: only its result is false.
int close(int fd) {
  bool fail = intercept("close", CALLER_OF(close));
  int result = NEXT(close)(fd);
  return fail ? -1 : result;
}

// Environment look-ups are logged, never failed.
char *getenv(const char *name) {
  log_lookup(name, __builtin_return_address(0));
  return lookup(name);
}

char *secure_getenv(const char *name) {
  log_lookup(name, __builtin_return_address(0));
  return getauxval(AT_SECURE) != 0 ? nullptr : lookup(name);
}

}  // extern "C"

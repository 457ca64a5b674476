// SPDX-License-Identifier: Apache-2.0
#include "memory_image.h"

#include <elf.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <openssl/rand.h>

namespace test {

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(bytes));
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : raw) {
    hex.push_back(kDigits[(c >> 4) & 0xf]);
    hex.push_back(kDigits[c & 0xf]);
  }
  return hex;
}

std::vector<std::string> windows(const std::string &bytes) {
  if (bytes.size() <= 16) {
    return {bytes};
  }
  std::vector<std::string> out;
  for (size_t offset = 0; offset + 16 <= bytes.size(); offset += 8) {
    out.push_back(bytes.substr(offset, 16));
  }
  return out;
}

std::string memory_segments(const std::string &core) {
  Elf64_Ehdr header;
  if (core.size() < sizeof(header)) {
    ADD_FAILURE() << "a memory image too short for its header";
    return "";
  }
  memcpy(&header, core.data(), sizeof(header));
  std::string memory;
  for (size_t i = 0; i < header.e_phnum; i++) {
    Elf64_Phdr segment;
    size_t at = header.e_phoff + i * header.e_phentsize;
    if (at + sizeof(segment) > core.size()) {
      ADD_FAILURE() << "a memory image cut short";
      break;
    }
    memcpy(&segment, core.data() + at, sizeof(segment));
    if (segment.p_type == PT_LOAD && segment.p_offset + segment.p_filesz <= core.size()) {
      memory.append(core, segment.p_offset, segment.p_filesz);
    }
  }
  return memory;
}

std::string image_at_exit(const RunRequest &request, const std::string &core, RunResult *result) {
  unlink(core.c_str());
  RunRequest under_gdb = request;
  under_gdb.program = "/usr/bin/gdb";
  under_gdb.argv0 = "gdb";
  under_gdb.args = {"-nx",           "-q",          "-batch", "-ex",    "set breakpoint pending on",
                    "-ex",           "break _exit", "-ex",    "run",    "-ex",
                    "gcore " + core, "-ex",         "kill",   "--args", request.program};
  under_gdb.args.insert(under_gdb.args.end(), request.args.begin(), request.args.end());
  *result = run(under_gdb);
  if (access(core.c_str(), R_OK) != 0) {
    ADD_FAILURE() << "no memory image: " << result->out << result->err;
    return "";
  }
  std::string image = memory_segments(read_file(core));
  unlink(core.c_str());
  return image;
}

std::vector<std::string> secrets_in(const std::string &image, const std::vector<Secret> &secrets) {
  std::vector<std::string> found;
  for (const Secret &secret : secrets) {
    for (const std::string &window : windows(secret.bytes)) {
      size_t at = image.find(window);
      if (at != std::string::npos) {
        found.push_back(secret.name + " at offset " + std::to_string(at));
        break;
      }
    }
  }
  return found;
}

}  // namespace test

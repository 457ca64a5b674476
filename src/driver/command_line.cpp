// SPDX-License-Identifier: Apache-2.0
#include "driver/command_line.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

constexpr size_t kMaxOutPathLen = 3800;

constexpr char kRelativeLibraryLine[] = "karnovelt: --library requires an absolute path.\n";
static_assert(sizeof(kRelativeLibraryLine) - 1 == 48);

void write_help() {
  puts(
      "karnovelt [--library ABSOLUTE_LIBRARY] --key PEM --cert FULLCHAIN_PEM --out NEW_KEYSET "
      "--label NAME --password-file FILE [--input-password-file FILE]");
  puts(
      "Linux: searches beside the executable, then through the system loader. Windows: searches "
      "beside the EXE, then the Windows system directory.");
  puts(
      "RSA 2048-4096; PKCS#1/PKCS#8 input; cryptlib 3.4.5 and 3.4.9 profiles. No existing output "
      "is replaced.");
}

// The option names in the order in which a word is compared with them.
const char **option_field(ConversionOptions *options, const char *name) {
  struct Option {
    const char *name;
    const char **field;
  };
  const Option table[] = {
      {"--library", &options->library_path},
      {"--key", &options->key_path},
      {"--cert", &options->cert_path},
      {"--out", &options->out_path},
      {"--label", &options->label},
      {"--password-file", &options->password_file_path},
      {"--input-password-file", &options->input_password_file_path},
  };
  for (const Option &option : table) {
    if (strcmp(name, option.name) == 0) {
      return option.field;
    }
  }
  return nullptr;
}

bool read_pairs(int word_count, char **argv, ConversionOptions *options) {
  // Values are never compared with the option names, so a value may look like one.
  for (int i = 1; i + 1 <= word_count; i += 2) {
    const char **field = option_field(options, argv[i]);
    if (field == nullptr || *field != nullptr) {
      return false;
    }
    *field = argv[i + 1];
  }
  // An odd count leaves a last word without a value; it is never looked at.
  return word_count % 2 == 0;
}

bool check_options(const ConversionOptions *options) {
  if (options->key_path == nullptr || options->cert_path == nullptr ||
      options->out_path == nullptr || options->label == nullptr ||
      options->password_file_path == nullptr) {
    return false;
  }
  size_t label_len = strlen(options->label);
  if (label_len == 0 || label_len > kMaxLabelLen) {
    return false;
  }
  if (strlen(options->out_path) > kMaxOutPathLen) {
    return false;
  }
  // Checked last, so that an earlier failure prints the failure line alone.
  if (options->library_path != nullptr && options->library_path[0] != '/') {
    fwrite(kRelativeLibraryLine, 1, sizeof(kRelativeLibraryLine) - 1, stderr);
    return false;
  }
  return true;
}

}  // namespace

CommandLineOutcome read_command_line(int argc, char **argv, ConversionOptions *out_options,
                                     FailurePhase *out_failure) {
  int word_count = argc > 0 ? argc - 1 : 0;
  if (word_count == 1 && strcmp(argv[1], "--help") == 0) {
    write_help();
    return CommandLineOutcome::help;
  }
  if (word_count < 2 || !read_pairs(word_count, argv, out_options) || !check_options(out_options)) {
    *out_failure = FailurePhase::arguments;
    return CommandLineOutcome::failure;
  }
  // Any existing object refuses the path; a failed stat, for whatever reason,
  // lets the run go on, and publication refuses an existing name on its own.
  struct stat existing;
  if (stat(out_options->out_path, &existing) == 0) {
    *out_failure = FailurePhase::existing_output_refusal;
    return CommandLineOutcome::failure;
  }
  return CommandLineOutcome::options;
}

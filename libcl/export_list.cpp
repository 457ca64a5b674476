// SPDX-License-Identifier: Apache-2.0
// export_list FILE [OMIT]: writes libcl's linker version script to FILE:
// every entry point of the interface header global, all else local. OMIT, an
// entry point's name, is left out, for the variants that lack one.
#include <stdio.h>
#include <string.h>

#include "cryptlib_interface.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: export_list FILE [OMIT]\n");
    return 1;
  }
  const char *omit = argc == 3 ? argv[2] : "";
  bool omitted = omit[0] == '\0';
  FILE *out = fopen(argv[1], "w");
  if (out == nullptr) {
    perror(argv[1]);
    return 1;
  }
  fprintf(out, "{\n  global:\n");
#define LIBCL_EXPORT_LINE(name, id)   \
  if (strcmp(#name, omit) != 0) {     \
    fprintf(out, "    %s;\n", #name); \
  } else {                            \
    omitted = true;                   \
  }
  CRYPT_ENTRY_POINTS(LIBCL_EXPORT_LINE)
#undef LIBCL_EXPORT_LINE
  fprintf(out, "  local:\n    *;\n};\n");
  if (fclose(out) != 0) {
    perror(argv[1]);
    return 1;
  }
  if (!omitted) {
    fprintf(stderr, "export_list: %s is not an entry point\n", omit);
    return 1;
  }
  return 0;
}

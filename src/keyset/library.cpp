#include "keyset/library.h"

#include <stdio.h>

void *library = nullptr;
CryptlibApi api = {};

// Not built yet: no library is ever accepted.
int load_library(const char *) { return 0; }

int qualify_cryptlib(const char *, bool *) { return 0; }

#include "pem/certificate_chain.h"

// Not built yet: every run that reaches the chain is refused.
int read_certificate_chain(const char *, const EVP_PKEY *, CertificateBlob *) { return 0; }

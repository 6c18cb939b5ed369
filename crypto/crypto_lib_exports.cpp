// The library digests that loadable digest modules build on.
#include <orvex/crypto/sha2.h>
#include <orvex/module.h>

EXPORT_SYMBOL(sha256_init);
EXPORT_SYMBOL(__sha256_update);
EXPORT_SYMBOL(sha256_final);

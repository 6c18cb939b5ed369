#pragma once
// The kernel's own error numbers.
#include <orvex/errno.h>
#ifdef __cplusplus
extern "C" {
#endif
extern int errno;
const char* strerror(int err);
#ifdef __cplusplus
}
#endif

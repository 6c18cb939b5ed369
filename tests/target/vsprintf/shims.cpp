#define KERNEL_SHIMS_IMPL
#include "../kernel_shims.h"

#define KLIB_SHIMS_IMPL
#include "../klib_shims.h"

/* The little of <stdlib.h> that the bundled C libraries use.  There is no
 * malloc: callers of those libraries hand them their memory. */
#ifndef ORVEX_COMPAT_STDLIB_H
#define ORVEX_COMPAT_STDLIB_H

#include <stddef.h>
#include <orvex/string_extra.h>

#endif

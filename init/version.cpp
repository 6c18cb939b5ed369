// The version banner the start-up prints.
#include <generated/utsrelease.h>
#include <orvex/version.h>

extern "C" const char orvex_banner[] =
    UTS_SYSNAME " version " UTS_RELEASE " (" ORVEX_COMPILE_BY ") (" ORVEX_COMPILER ") " UTS_VERSION "\n";

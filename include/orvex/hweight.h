// Population counts in software (parallel bit counting).
#pragma once

#include <orvex/types.h>

unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);

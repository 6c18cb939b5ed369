// The kernel's version texts (<generated/utsrelease.h> holds the values).
#pragma once

#include <generated/utsrelease.h>

extern "C" {
// "Orvex version 7.2.3-wii+ (builder) (compiler, linker) #8 PREEMPT ...\n"
extern const char orvex_banner[];
}

// A function whose whole body is a branch to another one, for table entries
// that only pass their call on: the compiler makes no sibling calls on this
// processor, so a C++ forwarder would build and tear down a frame.  The
// target receives the caller's arguments and returns to the caller.
#pragma once

#define ASM_FORWARD_FUNCTION(name, target)                                       \
    __asm__(".pushsection .text." #name ",\"ax\",@progbits\n"                   \
            "\t.globl " #name "\n\t.type " #name ",@function\n\t.p2align 2\n"   \
            #name ":\n\tb " #target "\n\t.size " #name ",.-" #name "\n"         \
            "\t.popsection")

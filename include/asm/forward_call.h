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

// The same for a table entry whose handler takes the first one, two or
// three saved argument registers (r3-r5 of the register frame in r3) as
// word arguments in order: they are loaded, the frame pointer last.
#define ASM_FORWARD_FRAME_ARGS_BODY(name, target, loads)                         \
    __asm__(".pushsection .text." #name ",\"ax\",@progbits\n"                   \
            "\t.globl " #name "\n\t.type " #name ",@function\n\t.p2align 2\n"   \
            #name ":\n" loads "\tb " #target "\n\t.size " #name ",.-" #name "\n" \
            "\t.popsection")
#define ASM_FORWARD_FRAME_ARGS1(name, target) ASM_FORWARD_FRAME_ARGS_BODY(name, target, "\tlwz 3, 12(3)\n")
#define ASM_FORWARD_FRAME_ARGS2(name, target)                                    \
    ASM_FORWARD_FRAME_ARGS_BODY(name, target, "\tlwz 4, 16(3)\n\tlwz 3, 12(3)\n")
#define ASM_FORWARD_FRAME_ARGS3(name, target)                                    \
    ASM_FORWARD_FRAME_ARGS_BODY(name, target, "\tlwz 5, 20(3)\n\tlwz 4, 16(3)\n\tlwz 3, 12(3)\n")

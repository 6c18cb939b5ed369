// The register frame's word numbering is user-visible; check it in code too.
#include <asm/ptrace.h>
#include <orvex/ktest.h>

// Turns a field's byte offset into a 32-bit word number, which the test compares with fixed
// literals, so a checked field that moves fails its line.
#define WORD(f) (__builtin_offsetof(register_frame, f) / 4)

KTEST(frame_layout, word_numbers) {
    KT_CHECK_EQ(WORD(gpr[0]), 0ul);
    KT_CHECK_EQ(WORD(gpr[31]), 31ul);
    KT_CHECK_EQ(WORD(nip), 32ul);
    KT_CHECK_EQ(WORD(msr), 33ul);
    KT_CHECK_EQ(WORD(syscall_r3), 34ul);
    KT_CHECK_EQ(WORD(ctr), 35ul);
    KT_CHECK_EQ(WORD(lr), 36ul);
    KT_CHECK_EQ(WORD(xer), 37ul);
    KT_CHECK_EQ(WORD(ccr), 38ul);
    KT_CHECK_EQ(WORD(trap_number), 40ul);
    KT_CHECK_EQ(WORD(dar), 41ul);
    KT_CHECK_EQ(WORD(dsisr), 42ul);
    KT_CHECK_EQ(WORD(syscall_result), 43ul);
    KT_CHECK_EQ(sizeof(register_frame), 44ul * 4);
    KT_CHECK_EQ(sizeof(exception_frame), 48ul * 4);
    KT_CHECK_EQ(__builtin_offsetof(exception_frame, marker), 8ul);
    // From byte 16 the 176-byte register_frame runs to byte 192, the full 48 words of
    // exception_frame, so nothing follows it.
    KT_CHECK_EQ(__builtin_offsetof(exception_frame, regs), 16ul);
}

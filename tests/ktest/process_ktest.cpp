// Thread state helpers: the graphics quantisation registers, MSR bits, the
// access behind a breakpoint hit, stack-top randomisation and the user-code
// dump of a fault report.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <orvex/ktest.h>
#include <orvex/sched.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>

extern "C" {
void gqr_load(thread_struct* t);
void gqr_store(thread_struct* t);
void msr_bits_set(unsigned long bits);
void msr_bits_clear(unsigned long bits);
int breakpoint_access_decode(register_frame* regs, int* type, unsigned long* ea, int* size);
unsigned long stack_top_randomize_align(unsigned long sp);
void user_code_dump(register_frame* regs);
}
extern bool msr_strict_clear;

KTEST(process, gqr_save_and_restore) {
    static thread_struct saved, a, b;
    memset(&saved, 0, sizeof(saved));
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    gqr_store(&saved);
    for (int i = 0; i < 8; i++) a.gqr[i] = 0x00070007u * (u32)(i + 1);
    gqr_load(&a);
    u32 alt[8] = {};
    b.gqr_save_area = alt;  // the alternative area wins when set
    gqr_store(&b);
    gqr_load(&saved);
    bool same = true;
    for (int i = 0; i < 8; i++) same &= alt[i] == a.gqr[i] && b.gqr[i] == 0;
    KT_CHECK(same);
}

KTEST(process, msr_bits) {
    unsigned long before = mfmsr();
    msr_bits_set(MSR_FP);
    KT_CHECK(mfmsr() & MSR_FP);
    msr_bits_clear(MSR_FP);  // left alone unless the strict mode asks
    KT_CHECK(mfmsr() & MSR_FP);
    msr_strict_clear = true;
    msr_bits_clear(MSR_FP);
    msr_strict_clear = false;
    KT_CHECK(!(mfmsr() & MSR_FP));
    mtmsr(before);
}

KTEST(process, breakpoint_access_decode) {
    static const struct {
        u32 insn;
        int type, size;
        unsigned long ea;
    } cases[] = {
        {0x90640006, 9, 4, 0x1004},   // stw r3, 6(r4): aligned down to the word
        {0x88a40003, 4, 1, 0x1003},   // lbz r5, 3(r4)
        {0x7c64282e, 4, 4, 0x3000},   // lwzx r3, r4, r5
        {0x7c0027ec, 16, 32, 0x1000}, // dcbz 0, r4: the line
        {0x38640001, 0, 0, 0},        // addi: no access
    };
    for (auto& c : cases) {
        static u32 code;
        code = c.insn;
        register_frame regs{};
        regs.nip = (unsigned long)&code;
        regs.gpr[4] = 0x1000;
        regs.gpr[5] = 0x2000;
        int type = -1, size = 0;
        unsigned long ea = 0;
        KT_CHECK_EQ(breakpoint_access_decode(&regs, &type, &ea, &size), 0);
        KT_CHECK_EQ(type, c.type);
        if (c.type) {
            KT_CHECK_EQ(size, c.size);
            KT_CHECK_EQ(ea, c.ea);
        }
    }
}

KTEST(process, stack_top_randomize_align) {
    for (int i = 0; i < 8; i++) {
        unsigned long sp = stack_top_randomize_align(0x7ffff00b);
        KT_CHECK_EQ(sp & 15, 0ul);
        KT_CHECK(sp <= 0x7ffff00b && sp > 0x7ffff00b - 4096 - 16);
    }
}

KTEST(process, user_code_dump_of_unreadable_code) {
    static char line[128];
    snprintf(line, sizeof(line), "%s[%d]: code: XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX XXXXXXXX\n",
             current->comm, current->pid);
    ktest_log_text seen[] = {{line, 0}};
    register_frame regs{};
    // Above the user range nothing reads, whatever address space the ktest
    // thread was left with.
    regs.nip = TASK_SIZE + 0x100;
    ktest_log_watch(seen, 1);
    user_code_dump(&regs);
    ktest_log_unwatch();
    KT_CHECK_EQ(seen[0].seen, 2u);
}

// The text of the /proc file "cpuinfo" for the one processor; the /proc
// plumbing hands it a buffer.
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <asm/machdep.h>
#include <asm/processor.h>
#include <asm/time.h>
#include <orvex/seq_buf.h>


extern "C" void cpuinfo_show(seq_buf* s) {
    u32 pvr = mfspr(SPRN_PVR);
    seq_buf_format(s, "processor\t: %lu\ncpu\t\t: ", 0ul);
    if (cur_cpu_spec && cur_cpu_spec->cpu_name && cur_cpu_spec->pvr_mask)
        seq_buf_append_str(s, cur_cpu_spec->cpu_name);
    else
        seq_buf_format(s, "unknown (%08x)", pvr);
    seq_buf_append_str(s, "\n");
    if (ppc_proc_freq)
        seq_buf_format(s, "clock\t\t: %lu.%06luMHz\n", ppc_proc_freq / 1000000, ppc_proc_freq % 1000000);
    unsigned short maj, min;
    if (pvr & 0x80000000) {
        min = pvr & 0xf;
        maj = (pvr >> 8) & 0xf;
        if (pvr > 0x8004ffff && (pvr < 0x800c0000 || pvr > 0x800cffff)) maj = (pvr >> 4) & 0xf;
    } else {
        min = pvr & 0xff;
        maj = (pvr >> 8) & 0xff;
        unsigned v = pvr >> 16;
        if (v == 0x004e || v == 0x0080 || v == 0x1008) maj--;
    }
    seq_buf_format(s, "revision\t: %hd.%hd (pvr %04x %04x)\n", maj, min, pvr >> 16, pvr & 0xffff);
    seq_buf_format(s, "bogomips\t: %lu.%02lu\n", loops_per_jiffy / 500, (loops_per_jiffy / 5) % 100);
    seq_buf_append_str(s, "\n");
    seq_buf_format(s, "timebase\t: %lu\n", ppc_tb_freq);
    if (machine_name) seq_buf_format(s, "platform\t: %s\n", machine_name);
    if (const char* model = model_name_get()) seq_buf_format(s, "model\t\t: %s\n", model);
    machine_cpuinfo_show(s);
    seq_buf_format(s, "Memory\t\t: %d MB\n", (int)(total_memory >> 20));
}

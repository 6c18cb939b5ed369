// The graphics engine's part of the video driver: bring-up, the per-mode
// set-up stream, the per-frame conversion of the RGB565 shadow buffer into
// the display buffer with its completion waits, the lookup texture, and the
// audio/video encoder "AVE-RVL" on the I2C bus.
#include <asm/barrier.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <orvex/console.h>
#include <orvex/delay.h>
#include <orvex/device.h>
#include <orvex/dma-mapping.h>
#include <orvex/errno.h>
#include <orvex/i2c.h>
#include <orvex/irq.h>
#include <orvex/irqflags.h>
#include <orvex/jiffies.h>
#include <orvex/kernel.h>
#include <orvex/of.h>
#include <orvex/of_address.h>
#include <orvex/printk.h>
#include <orvex/sched.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/timekeeping.h>

#include "gcn-vifb.h"

namespace {

constexpr unsigned kSprHid0 = 1008, kSprHid2 = 920, kSprWpar = 921;
constexpr u32 kHid2WriteGather = 0x40000000;
constexpr u32 kHid0Drain = 0x8;

constexpr u32 fbits(float f) { return __builtin_bit_cast(u32, f); }

// The single-precision word of a whole number below 2^24 (the kernel
// computes without floating point).
u32 whole_float_bits(u32 n) {
    // Zero needs its own case: __builtin_clz(0) is undefined, and the float zero has every bit
    // clear.
    if (!n) return 0;
    int e = 31 - __builtin_clz(n);
    // The top set bit becomes the exponent and drops out of the fraction. For 639, e is 9, the
    // exponent field is 136 and the masked fraction is 0x1fc000, which together give 0x441fc000.
    return (u32)(127 + e) << 23 | ((n << (23 - e)) & 0x7fffff);
}

// Command-processor registers (16-bit).
enum : unsigned {
    CP_STATUS = 0x00, CP_CONTROL = 0x02, CP_CLEAR = 0x04,
    CP_BASE = 0x20, CP_END = 0x24, CP_HIGH = 0x28, CP_LOW = 0x2c, CP_DIST = 0x30, CP_WRITE = 0x34, CP_READ = 0x38,
};
constexpr unsigned PE_IRQ = 0x0a;

u16 cp_rd(vifb_par* p, unsigned off) { return in_be16(p->cp_regs + off); }
void cp_wr(vifb_par* p, unsigned off, u16 v) { out_be16(p->cp_regs + off, v); }
// Splits the value over two 16-bit registers, low half at off and high half at off + 2, which is
// why the register dumps print off + 2 first.
void cp_wr32(vifb_par* p, unsigned off, u32 v) {
    cp_wr(p, off, (u16)v);
    cp_wr(p, off + 2, (u16)(v >> 16));
}
u16 pe_rd(vifb_par* p, unsigned off) { return in_be16(p->pe_regs + off); }
void pe_wr(vifb_par* p, unsigned off, u16 v) { out_be16(p->pe_regs + off, v); }
u32 pi_rd(vifb_par* p, unsigned off) { return in_be32(p->pi_regs + off); }
void pi_wr(vifb_par* p, unsigned off, u32 v) { out_be32(p->pi_regs + off, v); }

void fifo_u8(vifb_par* p, u8 v) { out_8(p->gx_fifo, v); }
void fifo_u16(vifb_par* p, u16 v) { out_be16(p->gx_fifo, v); }
void fifo_u32(vifb_par* p, u32 v) { out_be32(p->gx_fifo, v); }

// P w: a pixel/texture register write.
void bp(vifb_par* p, u32 w) {
    fifo_u8(p, 0x61);
    fifo_u32(p, w);
}
// CP r <- v.
void cp(vifb_par* p, u8 reg, u32 v) {
    fifo_u8(p, 0x08);
    fifo_u8(p, reg);
    fifo_u32(p, v);
}
// T a <- values.
void xf(vifb_par* p, u16 addr, const u32* values, unsigned n) {
    fifo_u8(p, 0x10);
    // The header holds the count minus one above the address, so six values at 0x101a send
    // 0x0005101a. n must be at least 1.
    fifo_u32(p, (u32)(n - 1) << 16 | addr);
    for (unsigned i = 0; i < n; i++) fifo_u32(p, values[i]);
}
void xf1(vifb_par* p, u16 addr, u32 v) { xf(p, addr, &v, 1); }

// Sets a HID0 bit and then puts the old value back. Interrupts stay off so that no handler on this
// CPU can change HID0 in between and have its change overwritten.
void drain() {
    irq_save_guard g;
    unsigned long hid0 = mfspr(kSprHid0);
    mtspr(kSprHid0, hid0 | kHid0Drain);
    mb();
    mtspr(kSprHid0, hid0);
}


// Polls until done() or 5 ms of monotonic time passed.
template <typename F> bool poll_5ms(F done) {
    s64 deadline = ktime_get() + 5 * 1000 * 1000;
    while (!done()) {
        // Tests once more after the deadline, because the condition may have come true during a
        // sleep that overran. Callers must be able to sleep.
        if (ktime_get() > deadline) return done();
        usleep_range_state(13, 50, TASK_UNINTERRUPTIBLE);
    }
    return true;
}

int clear_finish(vifb_par* p) {
    pe_wr(p, PE_IRQ, 0x000a);
    drain();
    bool ok = poll_5ms([p] { return !(pe_rd(p, PE_IRQ) & 0x8); }) && poll_5ms([p] { return !(pi_rd(p, 0) & 0x400); });
    if (!ok) {
        dev_err(p->dev, "could not clear PE finish: PI=%08x PE=%04x\n", pi_rd(p, 0), pe_rd(p, PE_IRQ));
        return -ETIMEDOUT;
    }
    // A handler still running could call complete() late. Waiting for it before
    // reinit_completion() keeps that stale completion from ending the next wait_done() at once.
    if (p->pe_irq > 0) synchronize_irq((unsigned)p->pe_irq);
    reinit_completion(&p->gx_done);
    return 0;
}

int wait_done(vifb_par* p, const char* label) {
    if (wait_for_completion_timeout(&p->gx_done, 5)) return 0;
    dev_crit(p->dev, "PE %s timeout: PI=%08x PE=%04x CP=%04x dist=%04x%04x write=%04x%04x read=%04x%04x\n", label,
             pi_rd(p, 0), pe_rd(p, PE_IRQ), cp_rd(p, CP_STATUS), cp_rd(p, CP_DIST + 2), cp_rd(p, CP_DIST),
             cp_rd(p, CP_WRITE + 2), cp_rd(p, CP_WRITE), cp_rd(p, CP_READ + 2), cp_rd(p, CP_READ));
    return -ETIMEDOUT;
}

}  // namespace

extern "C" {

bool vifb_dma_noncoherent(vifb_par* p) { return !p->dev->of_node || !of_dma_coherent(p->dev->of_node); }

void vifb_gx_flush(vifb_par* p) {
    (void)cp_rd(p, CP_CONTROL);
    // Eight zero words make 32 bytes, a full burst of the write gatherer, so command bytes still
    // held there are pushed out. The command processor treats zero bytes as no-ops.
    for (int i = 0; i < 8; i++) fifo_u32(p, 0);
    drain();
}

int vifb_gx_wait_idle(vifb_par* p) {
    // Both status bits must be set together. This polls and does not use gx_done, so
    // vifb_gx_bringup() can call it before that completion is initialised.
    if (poll_5ms([p] { return (cp_rd(p, CP_STATUS) & 0xc) == 0xc; })) return 0;
    dev_err(p->dev, "GX CP did not become idle: SR=%#x distance=%04x%04x write=%04x%04x read=%04x%04x\n",
            cp_rd(p, CP_STATUS), cp_rd(p, CP_DIST + 2), cp_rd(p, CP_DIST), cp_rd(p, CP_WRITE + 2), cp_rd(p, CP_WRITE),
            cp_rd(p, CP_READ + 2), cp_rd(p, CP_READ));
    return -ETIMEDOUT;
}

void vifb_lut_fill(u8* lut) {
    for (unsigned i = 0; i < 4; i++)
        for (unsigned j = 0; j < 16; j++) {
            // The table is 16 by 4 texels in four 64-byte tiles, 256 bytes in all. A tile holds
            // its alpha/red pairs in the first 32 bytes and its green/blue pairs in the rest. For
            // i = 1, j = 6 it is tile 1, texel 6: alpha 130 at byte 12, green 0x80 at byte 44,
            // blue 0x82 at byte 45.
            unsigned tile = j / 4, texel = i * 4 + (j & 3);
            u8* t = lut + tile * 64;
            t[texel * 2] = (u8)(128 + 2 * i);                                  // alpha
            t[texel * 2 + 1] = 0;                                              // red
            t[32 + texel * 2] = (u8)((j >> 2) - 128 - i);                      // green
            t[32 + texel * 2 + 1] = (u8)(3 * (j & 3) - 4 * (j >> 2) - 128);    // blue
        }
}

// Queues the state that depends on the mode and the buffer addresses, so it must be sent again
// when p->mode, dbuf_dma or shadow_dma changes. It only fills the FIFO; callers follow it with
// vifb_gx_flush() and vifb_gx_wait_idle().
void vifb_gx_setup_stream(vifb_par* p) {
    u32 W = p->mode->width, H = p->mode->height;
    bool wide = W == 672, tall = H == 574;
    const u32 viewport[6] = {fbits(wide ? 336.0f : 320.0f), fbits(tall ? -287.0f : -224.0f), fbits(16777215.0f),
                             fbits(wide ? 678.0f : 662.0f), fbits(tall ? 629.0f : 566.0f), fbits(16777215.0f)};
    xf(p, 0x101a, viewport, 6);
    bp(p, 0x20156156);
    // The word before puts the near corner at 0x156, or 342, on both axes. The far corner is
    // inclusive, hence 342 + W - 1.
    bp(p, 0x21000000 | ((W + 341) << 12) | (H + 341));
    bp(p, 0x5902acab);
    bp(p, 0x4000001f);
    bp(p, tall ? 0x4e000127 : 0x4e000100);
    bp(p, 0x410004bc);
    bp(p, 0x49000000);
    bp(p, 0x4a000000 | ((H - 1) << 10) | (W - 1));
    bp(p, 0x4d000000 | (W >> 4));
    // Addresses go in 32-byte units, so the low five bits must be zero. The 29-bit DMA mask set in
    // vifb_attach() leaves at most 24 bits after the shift, clear of the register number in the
    // top byte.
    bp(p, 0x4b000000 | (p->dbuf_dma >> 5));
    bp(p, 0xf33f0000);
    cp(p, 0x50, 0x00000200);
    cp(p, 0x60, 0x00000001);
    cp(p, 0x70, 0x41200008);
    cp(p, 0x80, 0x80000000);
    cp(p, 0x90, 0);
    xf1(p, 0x1008, 0x10);
    cp(p, 0x30, 0x00021780);
    xf1(p, 0x1018, 0x00021780);
    const u32 pos[12] = {fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1), fbits(-5)};
    xf(p, 0x0000, pos, 12);
    xf1(p, 0x103f, 2);
    xf1(p, 0x1009, 1);
    xf1(p, 0x100a, 0);
    xf1(p, 0x100c, 0xffffffff);
    xf1(p, 0x100e, 0x401);
    xf1(p, 0x1010, 0x401);
    xf1(p, 0x1040, 0x280);
    xf1(p, 0x1050, 0x3d);
    xf1(p, 0x1041, 0x280);
    xf1(p, 0x1051, 0x3d);
    const u32 post[12] = {fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1), 0};
    xf(p, 0x05f4, post, 12);
    const u32 tex0[8] = {fbits(0.25f), 0, 0, 0, 0, fbits(1.0f), 0, 0};
    xf(p, 0x0078, tex0, 8);
    // Scales coordinates of 0 to 1 by W / 16 and H / 4, 40 and 112 for 640 by 448, so the 16 by 4
    // lookup table repeats with one texel per pixel.
    const u32 tex1[8] = {fbits(wide ? 42.0f : 40.0f), 0, 0, 0, 0, fbits(tall ? 143.5f : 112.0f), 0, 0};
    xf(p, 0x0084, tex1, 8);
    // The first and third words are 2 / (W - 1) and -2 / (H - 1). They map the corners that
    // vifb_gx_convert_frame() draws, 0 to W - 1 and 0 to H - 1, onto -1 to 1, so a new mode size
    // needs new constants here.
    const u32 proj[7] = {wide ? 0x3b43569bu : 0x3b4d1ed9u, 0xbf800000u, tall ? 0xbb64bf38u : 0xbb929cecu,
                         0x3f800000u, 0xbb5a740eu, 0xbf800000u, 1};
    xf(p, 0x1020, proj, 7);
    bp(p, 0x80000100);
    bp(p, 0x84000000);
    bp(p, 0x88400000 | ((H - 1) << 10) | (W - 1));
    bp(p, 0x8c0d8000);
    bp(p, 0x900dc000);
    bp(p, 0x94000000 | (p->shadow_dma >> 5));
    bp(p, 0x81000105);
    bp(p, 0x85000000);
    bp(p, 0x89600c0f);
    bp(p, 0x8d0d8800);
    bp(p, 0x910dc800);
    bp(p, 0x95000000 | (p->lut_dma >> 5));
    // The four size words go out twice, before and after the other state; the second pass ends at
    // the break.
    for (int rep = 0; rep < 2; rep++) {
        bp(p, 0x30000000 | (W - 1));
        bp(p, 0x31000000 | (H - 1));
        bp(p, 0x3201000f);
        bp(p, 0x33010003);
        if (rep) break;
        static const u32 tev[] = {0x00010012, 0x28000040, 0xc008fff8, 0xc108ffc0, 0x0f000000, 0x27000009, 0x25000000};
        for (u32 w : tev) bp(p, w);
        bp(p, wide ? 0x06400150 : 0x06400140);
        bp(p, 0x07800001);
        bp(p, 0x08402000);
        bp(p, 0x10000270);
    }
}

int vifb_gx_bringup(vifb_par* p) {
    mtspr(kSprHid2, mfspr(kSprHid2) & ~kHid2WriteGather);
    cp_wr(p, CP_CONTROL, 0);
    cp_wr(p, CP_CLEAR, 3);
    u32 base = p->cmd_ring_dma;
    cp_wr32(p, CP_BASE, base);
    // The end is the address of the last 32-bit word in the 4096-byte ring, not one past it.
    cp_wr32(p, CP_END, base + 0xffc);
    cp_wr32(p, CP_HIGH, 0x0fe0);
    cp_wr32(p, CP_LOW, 0x0800);
    cp_wr32(p, CP_DIST, 0);
    cp_wr32(p, CP_WRITE, base);
    cp_wr32(p, CP_READ, base);
    drain();
    // The processor interface fills the ring that the command processor reads, so both get the
    // same base, end and write position.
    pi_wr(p, 0x0c, base);
    pi_wr(p, 0x10, base + 0xffc);
    pi_wr(p, 0x14, base);
    drain();
    cp_wr(p, CP_CONTROL, 0x0010);
    cp_wr(p, CP_CONTROL, (u16)(cp_rd(p, CP_CONTROL) | 1));
    pe_wr(p, 0x00, 0x001f);
    pe_wr(p, 0x02, 0xf118);
    pe_wr(p, 0x04, 0);
    pe_wr(p, 0x06, 0x0700);
    pe_wr(p, 0x08, 0x0005);
    if (p->gx_fifo_phys) {
        // The target address must be in place before HID2 turns gathering on, or gathered stores
        // would go to an old address.
        mtspr(kSprWpar, p->gx_fifo_phys);
        mtspr(kSprHid2, mfspr(kSprHid2) | kHid2WriteGather);
    }
    for (u8 n = 0x70; n <= 0x77; n++) {
        cp(p, n, 0x40000000);
        cp(p, (u8)(n + 0x10), 0x80000000);
        cp(p, (u8)(n + 0x20), 0);
    }
    cp(p, 0x20, 0);
    xf1(p, 0x1000, 0x3f);
    xf1(p, 0x1005, 0);
    xf1(p, 0x1012, 1);
    xf1(p, 0x1006, 0);
    static const u32 first[] = {0x00000001, 0x01666666, 0x02666666, 0x03666666, 0x04666666, 0x22000606, 0x23000000, 0x24000000};
    for (u32 w : first) bp(p, w);
    // Both clock divisions round down: 243 MHz gives 237 here and 115 in the next word.
    bp(p, 0x69000400 | (p->clock_hz / 1024000));
    bp(p, 0x46000200 | (p->clock_hz / 2112000));
    static const u32 more[] = {0x42000000, 0x44000003, 0x43000000, 0x53595000, 0x54000015, 0x550003ff,
                               0x560003ff, 0x5800000f, 0x67000000, 0x4f000000, 0x50000000, 0x51ffffff};
    for (u32 w : more) bp(p, w);
    vifb_gx_setup_stream(p);
    vifb_gx_flush(p);
    return vifb_gx_wait_idle(p);
}

// Works in two submissions, first drawing the shadow as a textured rectangle, then copying the
// result to the display buffer. Each one sleeps until its finish interrupt, so the caller must be
// able to block.
int vifb_gx_convert_frame(vifb_par* p) {
    u32 W = p->mode->width, H = p->mode->height;
    bool tall = H == 574;
    if (vifb_dma_noncoherent(p)) __dma_sync_single_for_device(p->dev, p->shadow_dma, p->shadow_size, 1);
    int err = clear_finish(p);
    if (!err) {
        bp(p, 0x0f000000);
        bp(p, 0x66001000);
        bp(p, 0x66001100);
        bp(p, 0x0f000000);
        fifo_u8(p, 0x48);
        fifo_u8(p, 0x80);
        fifo_u16(p, 4);
        const u32 w1 = whole_float_bits(W - 1), h1 = whole_float_bits(H - 1);
        // Four corners of x, y, s and t. The number of words must match the vertex count of 4 sent
        // above, or the engine would misread the commands that follow.
        const u32 verts[16] = {0, 0, 0, 0, w1, 0, fbits(1), 0, w1, h1, fbits(1), fbits(1), 0, h1, 0, fbits(1)};
        for (u32 v : verts) fifo_u32(p, v);
        bp(p, 0x45000002);
        vifb_gx_flush(p);
        err = wait_done(p, "render");
    }
    // The copy waits on the same completion, so the finish of the render pass has to be cleared
    // first.
    if (!err) err = clear_finish(p);
    if (!err) {
        bp(p, 0x52004002 | (tall ? 0x400 : 0));
        bp(p, 0x45000002);
        vifb_gx_flush(p);
        err = wait_done(p, "copy");
    }
    if (vifb_dma_noncoherent(p)) __dma_sync_single_for_cpu(p->dev, p->shadow_dma, p->shadow_size, 1);
    if (err) {
        // From here on the render thread skips conversion and vifb_program_mode() returns -EIO.
        p->gx_disabled = 1;
        dev_crit(p->dev, "disabling GX submissions after completion failure\n");
    }
    return err;
}

int vifb_pe_irq(int, void* cookie) {
    vifb_par* p = (vifb_par*)cookie;
    // Acknowledges before waking, since the woken thread may go straight into clear_finish() for
    // its next pass.
    pe_wr(p, PE_IRQ, 0x000a);
    complete(&p->gx_done);
    return IRQ_CLAIMED;
}

}

// ---- the audio/video encoder ----

namespace {

DEFINE_SPINLOCK(ave_lock);

int vifb_ave_write(i2c_client_dev* c, u8 reg, const u8* bytes, unsigned n) {
    // The register number takes the first byte, so n must not exceed 35; the longest caller sends
    // 33.
    u8 buf[36];
    buf[0] = reg;
    memcpy(buf + 1, bytes, n);
    i2c_message msg = {c->addr, (u16)(c->flags & 0x10), (u16)(n + 1), buf};
    int r = i2c_transfer(c->adapter, &msg, 1);
    if (r == 1) {
        udelay(2);
        return 0;
    }
    // i2c_transfer() returns the number of messages done, so a short count becomes -EIO.
    if (r >= 0) r = -EIO;
    dev_err(&c->dev, "AVE-RVL: error (%d) writing to register %02Xh at client %02x\n", r, reg, c->addr);
    return r;
}

int vifb_ave_write8(i2c_client_dev* c, u8 reg, u8 v) { return vifb_ave_write(c, reg, &v, 1); }

int vi_ave_probe(i2c_client_dev* client) {
    // vifb_current is set at the very end of vifb_attach(), so the encoder waits until the display
    // side is fully up.
    if (!vifb_current) return -EPROBE_DEFER;
    if (vifb_pending_ave) return 0;
    vifb_par* p = vifb_current;
    int err = vifb_ave_attach(p, client);
    if (err) {
        dev_err(&client->dev, "vi_ave_probe(): unable to attach AVE: error %d\n", err);
        return err;
    }
    vifb_pending_ave = client;
    // The lock order is console, then info->lock, then p->lock, which vifb_program_mode() takes
    // itself.
    console_take_lock();
    mutex_lock(&p->info->lock);
    // Asks for a new format pick, because the encoder can now answer what the DCR bits alone could
    // not.
    err = vifb_program_mode(p, true);
    if (!err) {
        fb_video_mode m;
        fb_mode_from_var(&m, &p->info->var);
        fb_mode_list_add(&m, &p->info->mode_list);
        fb_var_info var = p->info->var;
        var.activation |= 0x80;
        fb_var_apply(p->info, &var);
    }
    mutex_unlock(&p->info->lock);
    console_release_lock();
    // Undoes both the pending pointer and the attachment, so that a later probe starts afresh.
    if (err) {
        vifb_pending_ave = nullptr;
        vifb_ave_detach(p);
        return err;
    }
    dev_info(&client->dev, "vi_ave_probe(): AVE attached successfully\n");
    return 0;
}

void vifb_ave_remove(i2c_client_dev* client) {
    if (vifb_pending_ave == client) vifb_pending_ave = nullptr;
    if (vifb_current && vifb_current->ave == client) vifb_current->ave = nullptr;
}

const of_match_entry ave_of_match[] = {{.compatible = "nintendo,wii-audio-video-encoder"}, {}};
i2c_client_driver ave_driver = {
    .probe = vi_ave_probe,
    .remove = vifb_ave_remove,
    .driver = {.name = "gcn-vifb", .of_match_table = ave_of_match},
};

}  // namespace

extern "C" {

int vifb_ave_read_format(i2c_client_dev* c) {
    u8 reg = 0x01, val = 0xff;
    // Writes the register number and reads one byte back in a single transfer. The result is 0 to
    // 255, or a negative error.
    i2c_message msgs[2] = {{c->addr, (u16)(c->flags & 0x10), 1, &reg}, {c->addr, (u16)((c->flags & 0x10) | 1), 1, &val}};
    int r = i2c_transfer(c->adapter, msgs, 2);
    if (r == 2) return val;
    if (r >= 0) r = -EIO;
    dev_err(&c->dev, "AVE-RVL: error (%d) reading from register %02Xh\n", r, reg);
    return r;
}

int vifb_ave_attach(vifb_par* p, i2c_client_dev* client) {
    if (!p) return -ENODEV;
    if (!client) return -EINVAL;
    {
        spinlock_guard g(&ave_lock);
        // Test and store share one lock hold, so two clients cannot both claim the slot.
        if (p->ave) return -EBUSY;
        p->ave = client;
    }
    dev_info(p->dev, "AVE-RVL support loaded\n");
    return 0;
}

void vifb_ave_detach(vifb_par* p) {
    bool had;
    {
        spinlock_guard g(&ave_lock);
        had = p->ave;
        p->ave = nullptr;
    }
    if (had) dev_info(p->dev, "AVE-RVL support unloaded\n");
}

int vifb_ave_setup(vifb_par* p) {
    i2c_client_dev* c = p->ave;
    bool pal = p->mode->flags & 1, cable = p->flags & 0x80;
    static const u8 zeros[26] = {};
    static const u8 gamma[33] = {0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10,
                                 0x00, 0x10, 0x20, 0x40, 0x60, 0x80, 0xa0, 0xeb, 0x10, 0x00, 0x20,
                                 0x00, 0x40, 0x00, 0x60, 0x00, 0x80, 0x00, 0xa0, 0x00, 0xeb, 0x00};
    static const u8 x8e[2] = {0x8e, 0x8e};
    int e;
    // The writes run in order and the chain stops at the first error. Register 0x01 gets 0x02 for
    // PAL and 0x20 for the cable, so PAL with the cable is 0x22; vifb_ave_read_format() reads this
    // register back.
    if ((e = vifb_ave_write8(c, 0x6a, 0x01)) || (e = vifb_ave_write8(c, 0x65, 0x01)) ||
        (e = vifb_ave_write8(c, 0x01, (u8)((pal ? 0x02 : 0) | (cable ? 0x20 : 0)))) || (e = vifb_ave_write8(c, 0x00, 0x00)) ||
        (e = vifb_ave_write(c, 0x71, x8e, 2)) || (e = vifb_ave_write8(c, 0x02, 0x07)) || (e = vifb_ave_write(c, 0x05, zeros, 2)) ||
        (e = vifb_ave_write(c, 0x08, zeros, 2)) || (e = vifb_ave_write(c, 0x7a, zeros, 4)) || (e = vifb_ave_write(c, 0x40, zeros, 26)) ||
        (e = vifb_ave_write8(c, 0x0a, 0x00)) || (e = vifb_ave_write8(c, 0x03, 0x01)) || (e = vifb_ave_write(c, 0x10, gamma, 33)) ||
        (e = vifb_ave_write8(c, 0x04, 0x01)) || (e = vifb_ave_write(c, 0x7a, zeros, 4)) || (e = vifb_ave_write(c, 0x08, zeros, 2)) ||
        (e = vifb_ave_write8(c, 0x03, 0x01)))
        return e;
    if (cable && (e = vifb_ave_write8(c, 0x62, 0x00))) return e;
    // Only a PAL mode with 525 lines, such as "PAL 480i 60Hz", writes 1.
    return vifb_ave_write8(c, 0x6e, (pal && p->mode->lines == 525) ? 1 : 0);
}

int vifb_ave_register() { return i2c_register_client_driver(nullptr, &ave_driver); }
void vifb_ave_unregister() { driver_unregister(&ave_driver.driver); }

}

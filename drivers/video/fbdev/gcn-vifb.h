// The video-interface framebuffer driver's context, shared by the mode and
// interrupt code and the graphics-engine and encoder code.
#pragma once

#include <orvex/completion.h>
#include <orvex/fb.h>
#include <orvex/mutex.h>
#include <orvex/types.h>
#include <orvex/wait.h>

// Gathers the whole state of one framebuffer device in vifb_par, so that the functions declared
// below can work from that one pointer. Functions that deal with the encoder alone take an
// i2c_client_dev, and vifb_ave_attach takes both. Two global pointers, vifb_current and
// vifb_pending_ave, give access to a context and an encoder client without passing them along.
struct device;
struct i2c_client_dev;
struct platform_dev;

struct vifb_mode {
    const char* name;
    u8 flags;  // bit 0 PAL-family encoder setting, bit 1 progressive
    u16 width, height, lines;
};

struct vifb_timing {
    u32 top_border, di_hpos, di_vpos;
    u16 active_lines;
    u8 equ;
    u16 vto_pre, vte_pre, vto_post, vte_post;
    u8 bs1, bs2, bs3, bs4;
    u16 be1, be2, be3, be4;
    u16 hlw;
    u8 hsy, hcs, hce;
    u16 hbs, hbe;
};

struct vifb_shadow {
    int refs;
    int map_count;
    device* dev;
    u8* vaddr;
    u32 dma;
    u32 size;
};

struct vifb_par {
    mutex lock;
    u8 irqs_requested;
    u8 disp_irqs_on;
    vifb_shadow* shadow;
    u8* vi_regs;
    u8* gx_fifo;
    u8* pi_regs;
    u8* cp_regs;
    u8* pe_regs;
    u32 gx_fifo_phys;
    // A buffer here is a pair: the pointer is for the processor, the u32 beside it is the same
    // memory's address for the device.
    u8* cmd_ring;
    u32 cmd_ring_dma;
    u8* dbuf;
    u32 dbuf_dma, dbuf_size, dbuf_stride;
    u8* shadow_vaddr;
    u32 shadow_dma, shadow_size;
    u8* lut;
    u32 lut_dma;
    u8 gx_disabled;
    completion gx_done;
    int vi_irq, pe_irq;
    u32 irq_source;
    waitqueue_head vtrace_waitq;
    u32 flip_index;
    // Two entries, so an index into it must stay 0 or 1.
    u32 flip_addr[2];
    u32 flip_pending;
    const vifb_mode* mode;
    // Held by value, unlike mode, which points to a constant description.
    vifb_timing timing;
    u8 flags;  // bit 7: progressive-capable cable
    fb_info* info;
    i2c_client_dev* ave;
    device* dev;
    u32 clock_hz;
    // Sixteen entries, one for each console text colour.
    u32 pseudo_palette[16];
};

extern "C" {
extern vifb_par* vifb_current;
extern i2c_client_dev* vifb_pending_ave;

int vifb_gx_bringup(vifb_par* par);
void vifb_gx_setup_stream(vifb_par* par);
void vifb_gx_flush(vifb_par* par);
int vifb_gx_wait_idle(vifb_par* par);
int vifb_gx_convert_frame(vifb_par* par);
void vifb_lut_fill(u8* lut);
int vifb_pe_irq(int irq, void* cookie);
int vifb_ave_read_format(i2c_client_dev* client);
int vifb_ave_attach(vifb_par* par, i2c_client_dev* client);
void vifb_ave_detach(vifb_par* par);
int vifb_ave_setup(vifb_par* par);
int vifb_ave_register();
void vifb_ave_unregister();
int vifb_program_mode(vifb_par* par, bool redetect);
bool vifb_dma_noncoherent(vifb_par* par);
}

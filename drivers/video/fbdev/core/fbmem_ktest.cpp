// Mode lists and glyph padding of the framebuffer core: which listed mode a
// size or a mode chooses, how glyph rows land at a bit offset, and 1-bit
// images drawn into memory from an interrupt.
#include <orvex/fb.h>
#include <orvex/hrtimer.h>
#include <orvex/irqflags.h>
#include <orvex/ktest.h>
#include <orvex/list.h>
#include <orvex/preempt.h>
#include <orvex/slab.h>
#include <orvex/spinlock.h>
#include <orvex/string.h>
#include <orvex/time.h>

namespace {

fb_video_mode mode(u32 x, u32 y, u32 refresh) {
    fb_video_mode m = {};
    m.xres = x;
    m.yres = y;
    m.refresh = refresh;
    m.pixel_clock = 1000000 / (refresh ? refresh : 1) + x + y;  // distinct modes
    return m;
}

}  // namespace

KTEST(fb_modes, best_nearest_and_match_choose_as_the_sizes_say) {
    const fb_video_mode modes[] = {mode(640, 480, 60), mode(640, 480, 75), mode(800, 600, 60),
                                   mode(1024, 768, 60), mode(320, 240, 60)};
    list_head list;
    INIT_LIST_HEAD(&list);
    KT_ASSERT(fb_mode_list_build(modes, 5, &list) == 0);
    KT_ASSERT(fb_mode_list_build(modes, 5, &list) == 0);  // equal modes are listed once
    unsigned n = 0;
    fb_mode_node* node;
    list_for_each_entry(node, &list, link) n++;
    KT_CHECK_EQ(n, 5u);
    struct {
        u32 x, y;
        u32 best_x, best_refresh;
    } best[] = {{600, 400, 640, 75}, {640, 480, 640, 75}, {700, 500, 800, 60}, {1000, 700, 1024, 60}};
    for (const auto& c : best) {
        fb_var_info var = {};
        var.xres = c.x;
        var.yres = c.y;
        const fb_video_mode* m = fb_mode_best(&var, &list);
        KT_ASSERT(m != nullptr);
        KT_CHECK_EQ(m->xres, c.best_x);
        KT_CHECK_EQ(m->refresh, c.best_refresh);
    }
    fb_var_info too_big = {};
    too_big.xres = 2000;
    too_big.yres = 2000;
    KT_CHECK(fb_mode_best(&too_big, &list) == nullptr);
    fb_video_mode want = mode(650, 470, 70);
    const fb_video_mode* near = fb_mode_nearest(&want, &list);
    KT_ASSERT(near != nullptr);
    KT_CHECK(near->xres == 640 && near->refresh == 75);  // the nearer refresh of the two equal sizes
    fb_var_info var = {};
    fb_var_from_mode(&var, &modes[2]);
    const fb_video_mode* match = fb_mode_match(&var, &list);
    KT_CHECK(match && match->xres == 800);
    fb_mode_list_remove(&modes[2], &list);
    KT_CHECK(fb_mode_match(&var, &list) == nullptr);
    fb_mode_list_free(&list);
    KT_CHECK(list_empty(&list));
}

KTEST(fb_glyphs, rows_padded_at_a_bit_offset_keep_the_bits_in_front) {
    // A 12-pixel glyph (2 bytes a row, 4 bits in the last) placed 3 bits in.
    const u8 src[4] = {0xff, 0xf0, 0x81, 0x80};
    u8 dst[2][3];
    memset(dst, 0xe0, sizeof dst);  // leading bits of a glyph already there
    fb_pad_glyph_unaligned(&dst[0][0], 3, src, 2, 2, 5, 3, 4);
    const u8 want[2][3] = {{0xff, 0xfe, 0xe0}, {0xf0, 0x30, 0xe0}};  // no spill: the byte after stays
    KT_CHECK(memcmp(dst, want, sizeof dst) == 0);
    // 4 bits in the last byte and 6 bits in front: the last bits spill over.
    u8 spill[3] = {0xfc, 0, 0xaa};
    const u8 one[2] = {0xff, 0xf0};
    fb_pad_glyph_unaligned(spill, 3, one, 2, 1, 2, 6, 4);
    KT_CHECK(spill[0] == 0xff && spill[1] == 0xff && spill[2] == 0xc0);
    u8 aligned[2][2] = {};
    fb_pad_glyph_aligned(&aligned[0][0], 2, src, 2, 2);
    KT_CHECK(memcmp(aligned, src, 4) == 0);
    // An 8-pixel glyph, one byte a row, into rows 3 bytes apart: the bytes
    // between its rows stay.
    u8 narrow[3][3];
    memset(narrow, 0x55, sizeof narrow);
    fb_pad_glyph_aligned(&narrow[0][0], 3, src, 1, 3);
    const u8 want_narrow[3][3] = {{0xff, 0x55, 0x55}, {0xf0, 0x55, 0x55}, {0x81, 0x55, 0x55}};
    KT_CHECK(memcmp(narrow, want_narrow, sizeof narrow) == 0);
}

namespace {

// A 16-bit framebuffer in memory whose colours are pixel values.
fb_info* memory_framebuffer(u32 width, u32 height) {
    fb_info* info = fb_info_create(0, nullptr);
    if (!info) return nullptr;
    info->flags = FBINFO_SYSTEM_MEMORY;
    info->var.xres = info->var.xres_virt = width;
    info->var.yres = info->var.yres_virt = height;
    info->var.bits_per_pixel = 16;
    info->fix.visual_kind = 3;
    info->fix.line_bytes = width * 2;
    info->screen_bytes = width * height * 2;
    info->fix.mem_len = info->screen_bytes;
    info->screen_vaddr = (u8*)kzalloc(info->screen_bytes, GFP_KERNEL);
    if (!info->screen_vaddr) {
        fb_info_destroy(info);
        return nullptr;
    }
    return info;
}

void memory_framebuffer_free(fb_info* info) {
    if (!info) return;
    kfree(info->screen_vaddr);
    fb_info_destroy(info);
}

// Every pixel of a 1-bit image of alternating bits drawn at 0, 0: fg where
// the bit is set, bg where it is clear.
bool drawn_alternating(const fb_info* info, u32 width, u32 height, u8 bits, u16 fg, u16 bg) {
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            u16 px = ((const u16*)(info->screen_vaddr + y * info->fix.line_bytes))[x];
            if (px != ((bits >> (7 - x % 8)) & 1 ? fg : bg)) return false;
        }
    return true;
}

// Text an interrupt draws (a report printed on the console from there)
// in other colours than the drawing it interrupts.
struct interrupting_text {
    hrtimer timer;
    fb_info* fb;
    const u8* data;
    volatile bool drawing;  // the interrupted drawing is under way
    volatile bool fired;
    bool during, in_interrupt;
};
interrupting_text interrupting;

int draw_from_interrupt(hrtimer*) {
    interrupting_text& t = interrupting;
    t.during = t.drawing;
    t.in_interrupt = in_hardirq();
    fb_image_req img = {0, 0, 16, 16, 0x0f0f, 0xf0f0, 1, t.data};
    sys_imageblit(t.fb, &img);
    t.fired = true;
    return HRTIMER_NORESTART;
}

}  // namespace

// A 1-bit image drawn from an interrupt into a 16-bit framebuffer while
// another one is being drawn: both come out in their own colours.
KTEST(fb_sysmem, text_drawn_from_an_interrupt_leaves_the_interrupted_drawing_its_colours) {
    static u8 big[320 / 8 * 224], small[16 / 8 * 16];
    memset(big, 0xaa, sizeof big);
    memset(small, 0xf0, sizeof small);
    fb_info* screen = memory_framebuffer(320, 224);
    fb_info* other = memory_framebuffer(16, 16);
    bool made = screen && other;
#ifdef CONFIG_DEBUG_SPINLOCK
    unsigned long bugs = spin_bug_count;
#endif
    if (made) {
        local_irq_enable();
        interrupting = {};
        interrupting.fb = other;
        interrupting.data = small;
        hrtimer_setup(&interrupting.timer, draw_from_interrupt, CLOCK_MONOTONIC, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
        fb_image_req img = {0, 0, 320, 224, 0x1234, 0x5678, 1, big};
        // The timer fires at a tick: the screen is drawn again until the
        // interrupt came, so the last drawing is the interrupted one.
        interrupting.drawing = true;
        hrtimer_start(&interrupting.timer, 100 * NSEC_PER_USEC, HRTIMER_MODE_REL | HRTIMER_MODE_HARD);
        for (int i = 0; i < 100 && !interrupting.fired; i++) sys_imageblit(screen, &img);
        interrupting.drawing = false;
        hrtimer_cancel(&interrupting.timer);
    }
    bool screen_ok = made && drawn_alternating(screen, 320, 224, 0xaa, 0x1234, 0x5678);
    bool other_ok = made && drawn_alternating(other, 16, 16, 0xf0, 0x0f0f, 0xf0f0);
    memory_framebuffer_free(screen);
    memory_framebuffer_free(other);
    KT_ASSERT(made);
    KT_ASSERT(interrupting.during && interrupting.in_interrupt);
    KT_CHECK(screen_ok);
    KT_CHECK(other_ok);
#ifdef CONFIG_DEBUG_SPINLOCK
    KT_CHECK_EQ(spin_bug_count, bugs);
#endif
}

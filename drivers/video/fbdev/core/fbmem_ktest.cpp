// Mode lists and glyph padding of the framebuffer core: which listed mode a
// size or a mode chooses, and how glyph rows land at a bit offset.
#include <orvex/fb.h>
#include <orvex/ktest.h>
#include <orvex/list.h>
#include <orvex/string.h>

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

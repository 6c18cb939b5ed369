// The default font's Unicode map: code page 437's glyphs, and the
// characters some of them also stand for.
#include <orvex/console.h>
#include <orvex/ktest.h>
#include <orvex/vt.h>

#include "vt_internal.h"

KTEST(vt_consolemap, default_font_shows_its_code_points_and_aliases) {
    console_take_lock();
    vc_record* fg = vt_console_get((unsigned)vt_foreground);
    KT_ASSERT(fg && *fg->unimap_reference);
    struct {
        u32 c;
        int glyph;
    } cases[] = {
        {0x263a, 0x01}, {0x25c6, 0x04}, {0x00a4, 0x0f}, {0x0041, 0x41}, {0x0391, 0x41}, {0x0410, 0x41},
        {0x2212, 0x2d}, {0x2013, 0x2d}, {0x2003, 0x20}, {0x201c, 0x22}, {0x00df, 0xe1}, {0x03b2, 0xe1},
        {0x2588, 0xdb}, {0x00a0, 0xff}, {0xfffd, 0xfe},
    };
    for (const auto& c : cases) KT_CHECK_EQ(vt_uni_to_glyph(fg, c.c), c.glyph);
    console_release_lock();
}

// What the framebuffer console shares with its glyph-blitting table: the
// per-framebuffer record and the table of cell operations.
#pragma once

#include <orvex/fb.h>
#include <orvex/workqueue.h>

struct vc_record;

// Cell operations in text coordinates, drawn with the console's font.
struct fbcon_glyph_ops {
    void (*move_cells)(vc_record* vc, fb_info* info, int sy, int sx, int dy, int dx, int height, int width);
    void (*clear)(vc_record* vc, fb_info* info, int sy, int sx, int height, int width, u32 colour);
    void (*put_cells)(vc_record* vc, fb_info* info, const u16* cells, int count, int y, int x, u32 fg, u32 bg);
    void (*margins_clear)(vc_record* vc, fb_info* info, u32 colour, bool bottom_only);
    void (*cursor)(vc_record* vc, fb_info* info, bool enable, u32 fg, u32 bg);
    void (*start_update)(vc_record* vc, fb_info* info);
    void (*font_rotate)(vc_record* vc, fb_info* info);  // none: text is drawn unrotated only
};

// The cursor as last shown, so that a request names only what changed.
struct fbcon_cursor_state {
    bool enable;
    const u8* glyph;
    int x, y;
    u32 fg, bg;
    u32 width, height;
    bool hot_reset;
    u32 shape;
    u8* mask;
    u8* image_buf;
    u32 image_size;
    bool reset;  // forces a full update
};

struct fbcon_dev_rec {
    fb_var_info var;
    int current_console;
    u32 blink_interval;
    bool cursor_on_phase, text_hidden, initialized;
    int cursor_x, cursor_y;  // cell the cursor was drawn on, -1 none
    int rotate;
    int fb_blank_level;  // the level the console last blanked the framebuffer to
    bool cursor_redo;
    delayed_work_item blink_work;
    fb_info* info;
    const fbcon_glyph_ops* glyph_ops;
    fbcon_cursor_state cursor;
};

extern const fbcon_glyph_ops fbcon_bitblit;
extern "C" void fbcon_cursor_state_free(fbcon_cursor_state* c);

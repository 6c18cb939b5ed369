// Framebuffers: the screen records, the driver operations and the
// framebuffer records that drivers register, with the drawing requests of
// the system-memory drawing routines.
#pragma once

#include <orvex/atomic.h>
#include <orvex/list.h>
#include <orvex/mutex.h>
#include <orvex/types.h>
#include <orvex/user_ptr.h>

// Joins a display driver, the framebuffer core and the console above it through one shared record,
// fb_info. That record holds the current screen settings, the colour map, the mode list and two
// mutexes, and its fbops pointer leads to the driver's hooks. Requests enter through the fb_*
// functions, and each hook is handed the fb_info again, so it needs no global state to find its
// device. Timing modes and screen settings are separate types with conversions in both directions.
struct device;
struct device_class;
struct file;
struct module;
struct vm_area_struct;

// Places one channel inside a pixel, counted in bits. In the common 5-6-5 layout red has offset 11
// and length 5, which gives the mask ((1 << 5) - 1) << 11 = 0xF800, and green has offset 5 and
// length 6, which gives 0x07E0.
struct fb_colour_field {
    u32 offset, length, msb_first;
};

struct fb_var_info {
    // The visible xres by yres window starts at (xoff, yoff) inside the virtual screen. Without
    // wrapping, yoff + yres must not pass yres_virt: 480 visible lines on 960 virtual ones allow
    // yoff from 0 to 480.
    u32 xres, yres, xres_virt, yres_virt, xoff, yoff, bits_per_pixel, gray;
    fb_colour_field red, green, blue, alpha;
    u32 nonstd_format, activation, height_mm, width_mm, accel_hint, pixel_clock;
    u32 margin_left, margin_right, margin_upper, margin_lower, hsync_len, vsync_len;
    u32 sync_flags, scan_mode, rotate, colour_space;
    u32 reserved[4];
};
static_assert(sizeof(fb_var_info) == 160, "variable screen record is 160 bytes");

// The fields end at byte 66 and the u32 alignment rounds the size up to 68, so two padding bytes
// follow reserved. Filling the fields one by one does not set them; clear the whole record before
// it is copied out as raw bytes.
struct fb_fix_info {
    char id[16];
    u32 mem_start, mem_len, fb_type, type_extra, visual_kind;
    u16 xpan_step, ypan_step, ywrap_step, pad;
    u32 line_bytes, mmio_base, mmio_size, accel_id;
    u16 caps, reserved[2];
};
static_assert(sizeof(fb_fix_info) == 68, "fixed screen record is 68 bytes");

// The 24 bytes are two u32 values and four 4-byte pointers, so the size check holds only where
// pointers are 32 bits wide. Each channel is a separate u16 array: 256 entries take 512 bytes per
// channel. Assigning one map to another shares the arrays; fb_cmap_copy is there for the contents.
struct fb_colour_map {
    u32 start, len;
    u16 *red, *green, *blue, *transp;
};
static_assert(sizeof(fb_colour_map) == 24, "colour map record is 24 bytes");

struct fb_video_mode {
    const char* name;
    u32 refresh, xres, yres, pixel_clock, margin_left, margin_right, margin_upper, margin_lower;
    u32 hsync_len, vsync_len, sync_flags, scan_mode, mode_flags;
};
static_assert(sizeof(fb_video_mode) == 56, "video mode record is 56 bytes");

// The mode is held by value, but its name is still a pointer. Copying a mode into a node copies no
// characters, so the string has to outlive the node.
struct fb_mode_node {
    list_head link;
    fb_video_mode mode;
};

struct fb_pixmap_info {
    u8* addr;
    u32 size, offset, buffer_alignment, scanline_alignment, access_width_align, flags;
    u64 glyph_widths_ok;
    u32 glyph_heights_ok[4];
};

struct fb_fill_req {
    u32 dx, dy, width, height, colour, rop;
};
struct fb_copy_req {
    u32 dx, dy, width, height, sx, sy;
};
struct fb_image_req {
    u32 dx, dy, width, height, fg_colour, bg_colour;
    u8 depth;
    const u8* data;
};

// A cursor request: what changed (0x01 image, 0x02 position, 0x04 hot
// spot, 0x08 colours, 0x10 shape, 0x20 size), the mask combined with the
// image (rop 1 exclusive-or, else and) and the image itself.
struct fb_cursor_req {
    u16 set, enable, rop;
    const u8* mask;
    u16 hot[2];
    fb_image_req image;
};

// Glyph sizes and counts: what a driver can draw, or what the consoles on a
// framebuffer need (bit w - 1 of widths, bit h - 1 of heights).
struct fb_glyph_caps {
    // An 8 by 16 font is bit 7 of widths (0x80) and bit 15 of heights[0] (0x8000). The fields
    // therefore reach widths up to 64 and heights up to 128.
    u64 widths;
    u32 heights[4];
    u32 glyph_count;
};

struct fb_info;

// Some hooks share a name with a core function but take their arguments the other way round: the
// fb_blank_screen hook is (level, info) and the function is (info, level), and fb_pan_view differs
// likewise.
struct fb_ops_table {
    module* owner;
    int (*fb_open_hook)(fb_info*, int user);
    int (*fb_release)(fb_info*, int user);
    long (*fb_read)(fb_info*, user_ptr<char> buf, size_t count, s64* pos);
    long (*fb_write)(fb_info*, user_ptr<const char> buf, size_t count, s64* pos);
    int (*fb_var_check)(fb_var_info*, fb_info*);
    int (*fb_set_par)(fb_info*);
    int (*fb_colreg_set)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp, fb_info*);
    int (*fb_cmap_set)(fb_colour_map*, fb_info*);
    int (*fb_blank_screen)(int level, fb_info*);
    int (*fb_pan_view)(fb_var_info*, fb_info*);
    void (*fb_rect_fill)(fb_info*, const fb_fill_req*);
    void (*fb_area_copy)(fb_info*, const fb_copy_req*);
    void (*fb_image_draw)(fb_info*, const fb_image_req*);
    int (*fb_hw_cursor)(fb_info*, void*);
    int (*fb_engine_sync)(fb_info*);
    int (*fb_driver_ioctl)(fb_info*, unsigned cmd, user_ptr<void> arg);
    int (*fb_driver_compat_ioctl)(fb_info*, unsigned cmd, user_ptr<void> arg);
    int (*fb_mmap)(fb_info*, vm_area_struct*);
    void (*fb_caps_query)(fb_info*, fb_glyph_caps*, fb_var_info*);
    void (*fb_destroy_hook)(fb_info*);
    int (*fb_debugger_enter)(fb_info*);
    int (*fb_debugger_leave)(fb_info*);
};

enum : u32 {
    FBINFO_SYSTEM_MEMORY = 0x4,
    FBINFO_PAN_VERTICAL = 0x2000,
    FBINFO_SET_PAR_ON_SWITCH = 0x40000,
    FBINFO_FOREIGN_ENDIAN = 0x100000,
    FBINFO_HIDE_PHYS = 0x200000,
};

struct fbcon_dev_rec;

struct fb_info {
    atomic_t count;
    int node;
    u32 flags;
    int rotate_hint;
    mutex lock;
    mutex mem_map_lock;
    fb_var_info var;
    fb_fix_info fix;
    u8 monitor[64];
    fb_pixmap_info pixmap_info;
    fb_pixmap_info cursor_pixmap;
    fb_colour_map colour_map;
    list_head mode_list;
    const fb_video_mode* mode;
    u32 blank;
    u32 unused;
    const fb_ops_table* fbops;
    device* parent_dev;
    device* dev;
    u8* screen_vaddr;
    u32 screen_bytes;
    u32* console_palette;
    u32 state;
    fbcon_dev_rec* fbcon_state;
    void* par;
};

#define FB_MAX 32
#define FB_MAJOR 29

extern "C" {
// C linkage leaves parameter types out of the symbol names, so a declaration that no longer
// matches its definition still links. Change both together.
fb_info* fb_info_create(size_t private_size, device* parent);
void fb_info_destroy(fb_info* info);
int fb_register(fb_info* info);
void fb_unregister(fb_info* info);
fb_info* fb_info_get(int index);
void fb_info_put(fb_info* info);
// The record is not const here, nor in the driver's fb_var_check hook, so the values may come back
// adjusted. Read them again after the call instead of relying on what was asked for.
int fb_var_apply(fb_info* info, fb_var_info* var);
int fb_var_apply_and_notify(fb_info* info, fb_var_info* var);
int fb_pan_view(fb_info* info, fb_var_info* var);
int fb_blank_screen(fb_info* info, int level);
int fb_cmap_create(fb_colour_map* map, unsigned len, bool transp);
int fb_cmap_create_flags(fb_colour_map* map, unsigned len, bool transp, gfp_t flags);
int fb_cmap_copy(const fb_colour_map* from, fb_colour_map* to);
int fb_cmap_copy_out(const fb_colour_map* from, fb_colour_map* user_map);
int fb_cmap_apply_user(const fb_colour_map* user_map, fb_info* info);
int fb_blank_and_notify(fb_info* info, int level);
void fb_suspend_state_set(fb_info* info, u32 state);
void fb_cmap_free(fb_colour_map* map);
int fb_cmap_apply(const fb_colour_map* map, fb_info* info);
const fb_colour_map* fb_cmap_default(unsigned len);
// The settings have no refresh field; the rate is only implied by the pixel clock and the totals.
// A line of 640 + 48 + 16 + 96 is 800 pixels long, and a frame of 480 + 33 + 10 + 2 is 525 lines.
void fb_mode_from_var(fb_video_mode* mode, const fb_var_info* var);
// A mode has no colour depth or channel layout, so these cannot come from it.
void fb_var_from_mode(fb_var_info* var, const fb_video_mode* mode);
bool fb_modes_equal(const fb_video_mode* a, const fb_video_mode* b);
int fb_mode_list_add(const fb_video_mode* mode, list_head* head);
void fb_mode_list_free(list_head* head);
void fb_mode_list_remove(const fb_video_mode* mode, list_head* head);
int fb_mode_list_build(const fb_video_mode* modes, unsigned count, list_head* head);
int fb_mode_list_changed(fb_info* info);
const fb_video_mode* fb_mode_match(const fb_var_info* var, list_head* head);
const fb_video_mode* fb_mode_best(const fb_var_info* var, list_head* head);
const fb_video_mode* fb_mode_nearest(const fb_video_mode* mode, list_head* head);
u32 fb_colour_depth(const fb_var_info* var, const fb_fix_info* fix);
void fb_pad_glyph_aligned(u8* dst, u32 d_pitch, const u8* src, u32 s_pitch, u32 height);
void fb_pad_glyph_unaligned(u8* dst, u32 d_pitch, const u8* src, u32 idx, u32 height, u32 shift_high,
                            u32 shift_low, u32 mod);
int fb_options_for(const char* name, char** out);
const char* fb_mode_option_for(const char* name);
u32 fb_pixmap_offset(fb_info* info, fb_pixmap_info* pix, u32 size);

// These three and the two fb_sysmem calls have the parameters of the matching fb_ops_table hooks,
// so a driver can put them straight into its table.
void sys_fillrect(fb_info* info, const fb_fill_req* req);
void sys_copyarea(fb_info* info, const fb_copy_req* req);
void sys_imageblit(fb_info* info, const fb_image_req* image);
long fb_sysmem_read(fb_info* info, user_ptr<char> buf, size_t count, s64* pos);
long fb_sysmem_write(fb_info* info, user_ptr<const char> buf, size_t count, s64* pos);

// The framebuffer console's entry points the core calls.
int fbcon_on_fb_added(fb_info* info);
void fbcon_on_fb_removed(fb_info* info);
void fbcon_release_fb(fb_info* info);
void fbcon_on_suspend(fb_info* info);
void fbcon_on_resume(fb_info* info);
void fbcon_on_blank(fb_info* info, int level);
void fbcon_on_new_modes(fb_info* info);
int fbcon_mode_in_use(fb_info* info, const fb_video_mode* mode);
void fbcon_query_needs(fb_info* info, fb_glyph_caps* caps, bool all);
void fbcon_drop_mode_list(list_head* head);
int fbcon_mode_change_ok(fb_info* info, fb_var_info* var);
void fbcon_resize_consoles(fb_info* info, bool all);
// Consoles and framebuffers are paired by number here, not by pointer.
int fbcon_console_fb(int console);
int fbcon_map_console(int console, int node, bool user);
void fbcon_init_class(device_class* cls);
}

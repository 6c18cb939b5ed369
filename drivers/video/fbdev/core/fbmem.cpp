// The framebuffer core: registration of up to 32 framebuffers, mode
// changes, panning, blanking, colour maps, mode lists and the "video="
// options; the device file (major 29), /proc/fb and the class "graphics".
#include <orvex/bug.h>
#include <orvex/capability.h>
#include <orvex/cdev.h>
#include <orvex/console.h>
#include <orvex/device.h>
#include <orvex/err.h>
#include <orvex/errno.h>
#include <orvex/fb.h>
#include <orvex/fs.h>
#include <orvex/init.h>
#include <orvex/kernel.h>
#include <orvex/kstrtox.h>
#include <orvex/module.h>
#include <orvex/moduleparam.h>
#include <orvex/printk.h>
#include <orvex/proc_fs.h>
#include <orvex/seq_file.h>
#include <orvex/slab.h>
#include <orvex/sprintf.h>
#include <orvex/string.h>
#include <orvex/sysfs.h>
#include <orvex/uaccess.h>
#include <orvex/umh.h>
#include <orvex/vt.h>

namespace {

// Keeps a table of framebuffers and carries every change of their state to the driver's fbops
// hooks and to the console. fb_register fills a slot and holds one reference; each open of the
// device file takes another through fb_info_get, and the last fb_info_put calls the driver's
// destroy hook. A mode request from sysfs or ioctl is an edited fb_var_info that passes
// fbcon_mode_change_ok, then the driver's check, and reaches info->var only after that. Where
// several locks nest, the order is fb_registration_lock, the console lock, then info->lock. Nodes
// in info->mode_list are owned by the list, and info->mode points into it, so whoever frees nodes
// must mind that pointer.
fb_info* fb_slots[FB_MAX];
int fb_slot_count;
DEFINE_MUTEX(fb_registration_lock);
char* video_option_strings[FB_MAX];
char* fb_mode_default_option;
bool fb_ofonly;
device_class graphics_class = {.name = "graphics"};
bool graphics_ready;

// Sorts one option by its form: "ofonly" sets the flag, text with a colon such as "abc:1024x768"
// takes the first free string slot, and anything else such as "1024x768" becomes the default for
// every name. A later default replaces an earlier one, while slots fill in order. Only the pointer
// is stored, and returning 1 marks the option as handled.
int video_setup(char* str) {
    if (!str || !*str) return 1;
    if (!strncmp(str, "ofonly", 6)) {
        fb_ofonly = true;
        return 1;
    }
    if (strchr(str, ':')) {
        for (auto& s : video_option_strings)
            if (!s) {
                s = str;
                break;
            }
        return 1;
    }
    fb_mode_default_option = str;
    return 1;
}
__setup("video=", video_setup);

// Default colour maps: the console's sixteen colours (and its first
// entries for shorter maps).
u16 default_red[16] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                       0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};
// Reading the three tables by index, bit 0 is red, bit 1 green, bit 2 blue and bit 3 adds 0x5555
// to each. Entry 3 is the exception: green is 0x5555 and not 0xaaaa, which gives brown in place of
// dark yellow.
u16 default_green[16] = {0x0000, 0x0000, 0xaaaa, 0x5555, 0x0000, 0x0000, 0xaaaa, 0xaaaa,
                         0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 default_blue[16] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                        0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 mono_red[2] = {0, 0xaaaa}, mono_green[2] = {0, 0xaaaa}, mono_blue[2] = {0, 0xaaaa};
// The 4, 8 and 16 entry maps share the same arrays and differ only in length. None has a transp
// array, so copying from them leaves the target's transp values alone.
const fb_colour_map default_maps[4] = {
    {0, 2, mono_red, mono_green, mono_blue, nullptr},
    {0, 4, default_red, default_green, default_blue, nullptr},
    {0, 8, default_red, default_green, default_blue, nullptr},
    {0, 16, default_red, default_green, default_blue, nullptr},
};

}  // namespace

extern "C" {

// Copies only the entries both maps cover, each map indexed from its own start. From start 0,
// length 16 to start 8, length 16, lo is 8 and hi is 16: entries 8 to 15 of the source land at
// index 0 to 7 of the target. Maps that don't overlap, or an empty one, give -EINVAL and change
// nothing.
int fb_cmap_copy(const fb_colour_map* from, fb_colour_map* to) {
    u32 lo = from->start > to->start ? from->start : to->start;
    u32 hi_f = from->start + from->len, hi_t = to->start + to->len;
    u32 hi = hi_f < hi_t ? hi_f : hi_t;
    if (hi <= lo) return -EINVAL;
    // A byte count, as entries are u16.
    u32 n = (hi - lo) * 2;
    memcpy(to->red + (lo - to->start), from->red + (lo - from->start), n);
    memcpy(to->green + (lo - to->start), from->green + (lo - from->start), n);
    memcpy(to->blue + (lo - to->start), from->blue + (lo - from->start), n);
    if (from->transp && to->transp) memcpy(to->transp + (lo - to->start), from->transp + (lo - from->start), n);
    return 0;
}

// Makes one zeroed block for fb_info and the driver's private data, so a single kfree releases
// both. The private part begins at the next multiple of 16: a size of 1000 would give (1000 + 15)
// & ~15 = 1008. The count starts at 0, which lets fb_info_destroy take an info that was never
// registered.
fb_info* fb_info_create(size_t private_size, device* parent) {
    size_t base = (sizeof(fb_info) + 15) & ~15u;
    fb_info* info = (fb_info*)kzalloc(base + private_size, GFP_KERNEL);
    if (!info) return nullptr;
    if (private_size) info->par = (u8*)info + base;
    info->parent_dev = parent;
    info->rotate_hint = -1;
    return info;
}

// The count must be back at 0. fb_info_put has brought it there by the time it calls
// fb_destroy_hook, so the hook may call this.
void fb_info_destroy(fb_info* info) {
    if (!info) return;
    BUG_ON(atomic_read(&info->count));
    kfree(info);
}

// Picks the smallest default map that covers len, up to 16 entries: 3 gives the map of 4, 5 gives
// the map of 8, and 256 still gives the map of 16.
const fb_colour_map* fb_cmap_default(unsigned len) {
    if (len < 3) return &default_maps[0];
    if (len < 5) return &default_maps[1];
    if (len < 9) return &default_maps[2];
    return &default_maps[3];
}

// GFP_ATOMIC keeps this form usable where sleeping is not allowed; callers that may sleep can pass
// GFP_KERNEL to fb_cmap_create_flags.
int fb_cmap_create(fb_colour_map* map, unsigned len, bool transp) {
    return fb_cmap_create_flags(map, len, transp, GFP_ATOMIC);
}

// Arrays are reallocated only when the length changes; with an equal length they are reused and
// just get the default colours again. On failure the map is left empty, so the caller has nothing
// to free.
int fb_cmap_create_flags(fb_colour_map* map, unsigned len, bool transp, gfp_t flags) {
    if (map->len != len) {
        fb_cmap_free(map);
        if (len) {
            map->red = (u16*)kzalloc(len * 2, flags);
            map->green = (u16*)kzalloc(len * 2, flags);
            map->blue = (u16*)kzalloc(len * 2, flags);
            map->transp = transp ? (u16*)kzalloc(len * 2, flags) : nullptr;
            // Any of the allocations may have failed on its own; fb_cmap_free copes with the mix,
            // since kfree ignores null.
            if (!map->red || !map->green || !map->blue || (transp && !map->transp)) {
                fb_cmap_free(map);
                return -ENOMEM;
            }
        }
    }
    map->start = 0;
    map->len = len;
    // The copy is clipped to the shorter map. With len 256 entries 0 to 15 get the console colours
    // and the rest keep the zeros from kzalloc; with len 5 the first five of the eight-entry map
    // are used.
    if (len) fb_cmap_copy(fb_cmap_default(len), map);
    return 0;
}

// Clearing the whole struct afterwards makes a second call harmless and makes fb_cmap_create_flags
// see length 0.
void fb_cmap_free(fb_colour_map* map) {
    kfree(map->red);
    kfree(map->green);
    kfree(map->blue);
    kfree(map->transp);
    *map = {};
}

// Prefers the hook that takes a whole map and falls back to setting one register at a time; a
// driver with neither gets -EINVAL. The colours are also stored in info->colour_map, from which
// fb_var_apply loads them again after a mode change. Callers that can race must hold info->lock,
// as fb_cmap_apply_user does.
int fb_cmap_apply(const fb_colour_map* map, fb_info* info) {
    // A start of 0x80000000 or more is negative as an int and is refused.
    if ((int)map->start < 0) return -EINVAL;
    if (info->fbops->fb_cmap_set) {
        int err = info->fbops->fb_cmap_set((fb_colour_map*)map, info);
        if (!err) fb_cmap_copy(map, &info->colour_map);
        return err;
    }
    if (!info->fbops->fb_colreg_set) return -EINVAL;
    for (u32 i = 0; i < map->len; i++) {
        // A map without transparency passes 0xffff for each entry.
        unsigned t = map->transp ? map->transp[i] : 0xffff;
        // An entry the driver refuses ends the loop; entries before it stay set.
        if (info->fbops->fb_colreg_set(map->start + i, map->red[i], map->green[i], map->blue[i], t, info)) break;
    }
    fb_cmap_copy(map, &info->colour_map);
    return 0;
}

// Copies the overlap of a colour map into a caller's map in user memory.
int fb_cmap_copy_out(const fb_colour_map* from, fb_colour_map* to) {
    // lo and hi bound the shared range. A caller asking for entries 0 to 255 of a 16-entry map
    // gets 16 entries, and the rest of its arrays is not written.
    u32 lo = max(from->start, to->start);
    u32 hi = min(from->start + from->len, to->start + to->len);
    if (hi <= lo) return -EINVAL;
    u32 n = (hi - lo) * 2, src = lo - from->start, dst = lo - to->start;
    // The caller's map holds its arrays' user addresses in pointer fields.
    if (copy_to_user(as_user_ptr(to->red + dst), from->red + src, n) ||
        copy_to_user(as_user_ptr(to->green + dst), from->green + src, n) ||
        copy_to_user(as_user_ptr(to->blue + dst), from->blue + src, n))
        return -EFAULT;
    // Transparency is copied only if both sides have it; a caller that left the pointer null
    // simply does not receive it.
    if (from->transp && to->transp && copy_to_user(as_user_ptr(to->transp + dst), from->transp + src, n))
        return -EFAULT;
    return 0;
}

// Sets the entries a caller's map (its arrays in user memory) names.
int fb_cmap_apply_user(const fb_colour_map* user, fb_info* info) {
    // Below 1 << 30 the byte count len * 2 stays under 1 << 31, so it cannot wrap in a u32 and
    // make the arrays shorter than the copies assume.
    if (user->len >= 1u << 30) return -E2BIG;
    fb_colour_map map = {};
    // The length is the caller's: a map too large to allocate fails quietly.
    if (fb_cmap_create_flags(&map, user->len, user->transp != nullptr, GFP_KERNEL | __GFP_NOWARN)) return -ENOMEM;
    int err = 0;
    u32 n = user->len * 2;
    // The user arrays are read into the kernel map before info->lock is taken, so a page fault
    // never sleeps with the lock held and a bad address changes no colour.
    if (copy_from_user(map.red, as_user_ptr(user->red), n) || copy_from_user(map.green, as_user_ptr(user->green), n) ||
        copy_from_user(map.blue, as_user_ptr(user->blue), n) ||
        (user->transp && copy_from_user(map.transp, as_user_ptr(user->transp), n)))
        err = -EFAULT;
    if (!err) {
        // Set only now because fb_cmap_create_flags resets start to 0.
        map.start = user->start;
        mutex_lock(&info->lock);
        err = fb_cmap_apply(&map, info);
        mutex_unlock(&info->lock);
    }
    fb_cmap_free(&map);
    return err;
}

// Derives the refresh rate, which fb_var_info does not carry. With pixel_clock 0 the rate stays 0,
// as there is nothing to divide by.
void fb_mode_from_var(fb_video_mode* m, const fb_var_info* v) {
    *m = {};
    m->xres = v->xres;
    m->yres = v->yres;
    m->pixel_clock = v->pixel_clock;
    m->hsync_len = v->hsync_len;
    m->vsync_len = v->vsync_len;
    m->margin_left = v->margin_left;
    m->margin_right = v->margin_right;
    m->margin_upper = v->margin_upper;
    m->margin_lower = v->margin_lower;
    m->sync_flags = v->sync_flags;
    m->scan_mode = v->scan_mode & 0xff;
    m->mode_flags = 32;
    // The pixel clock is a period in picoseconds, so 1000000000 / clock is in kHz. For 640x480
    // with clock 39721, line total 800 and frame total 525: 25175 kHz * 1000 / 800 = 31468 lines a
    // second, / 525 = 59. Each division rounds down, so a nominal 60 Hz mode can read as 59.
    if (v->pixel_clock) {
        u32 htotal = v->xres + v->margin_left + v->margin_right + v->hsync_len;
        u32 vtotal = v->yres + v->margin_upper + v->margin_lower + v->vsync_len;
        // Bit 0 halves the lines per pass and so doubles the rate; bit 1 scans each line twice and
        // halves it.
        if (v->scan_mode & 1) vtotal /= 2;
        if (v->scan_mode & 2) vtotal *= 2;
        if (htotal && vtotal) m->refresh = (u32)((1000000000u / v->pixel_clock) * 1000ull / htotal / vtotal);
    }
}

// Writes only the timing and size fields. Depth, colour layout and rotation stay as they are, so
// callers start from a copy of info->var. The virtual size shrinks to the visible one and the pan
// offsets return to 0.
void fb_var_from_mode(fb_var_info* v, const fb_video_mode* m) {
    v->xres = v->xres_virt = m->xres;
    v->yres = v->yres_virt = m->yres;
    v->xoff = v->yoff = 0;
    v->pixel_clock = m->pixel_clock;
    v->margin_left = m->margin_left;
    v->margin_right = m->margin_right;
    v->margin_upper = m->margin_upper;
    v->margin_lower = m->margin_lower;
    v->hsync_len = m->hsync_len;
    v->vsync_len = m->vsync_len;
    v->sync_flags = m->sync_flags;
    v->scan_mode = m->scan_mode & 0xff;
}

// Compares sizes and timings but not name, refresh or mode_flags. A listed mode therefore matches
// one rebuilt by fb_mode_from_var even if its refresh was rounded differently.
bool fb_modes_equal(const fb_video_mode* a, const fb_video_mode* b) {
    return a->xres == b->xres && a->yres == b->yres && a->pixel_clock == b->pixel_clock &&
           a->hsync_len == b->hsync_len && a->vsync_len == b->vsync_len && a->margin_left == b->margin_left &&
           a->margin_right == b->margin_right && a->margin_upper == b->margin_upper &&
           a->margin_lower == b->margin_lower && a->sync_flags == b->sync_flags && a->scan_mode == b->scan_mode;
}

// Stores a copy, so the caller keeps its own mode. A mode already listed counts as success and
// keeps the first entry, which makes repeated calls harmless.
int fb_mode_list_add(const fb_video_mode* mode, list_head* head) {
    fb_mode_node* n;
    list_for_each_entry(n, head, link) if (fb_modes_equal(&n->mode, mode)) return 0;
    n = (fb_mode_node*)kzalloc(sizeof(fb_mode_node), GFP_KERNEL);
    if (!n) return -ENOMEM;
    n->mode = *mode;
    list_add_tail(&n->link, head);
    return 0;
}

// Goes on after a hit, so it would also remove duplicates; the safe iterator is needed because the
// node is freed inside the loop.
void fb_mode_list_remove(const fb_video_mode* mode, list_head* head) {
    fb_mode_node *n, *next;
    list_for_each_entry_safe(n, next, head, link) if (fb_modes_equal(&n->mode, mode)) {
        list_del(&n->link);
        kfree(n);
    }
}

// Stops at the first failed allocation; modes added until then stay in the list, and the caller
// frees them.
int fb_mode_list_build(const fb_video_mode* modes, unsigned count, list_head* head) {
    for (unsigned i = 0; i < count; i++)
        if (int err = fb_mode_list_add(&modes[i], head)) return err;
    return 0;
}

// The result points into the list and is valid only until that node is removed.
const fb_video_mode* fb_mode_match(const fb_var_info* var, list_head* head) {
    fb_video_mode m;
    fb_mode_from_var(&m, var);
    fb_mode_node* n;
    list_for_each_entry(n, head, link) if (fb_modes_equal(&n->mode, &m)) return &n->mode;
    return nullptr;
}

// The smallest listed mode at least as large as var; ties take the higher refresh.
const fb_video_mode* fb_mode_best(const fb_var_info* var, list_head* head) {
    const fb_video_mode* best = nullptr;
    u32 best_d = ~0u;
    fb_mode_node* n;
    list_for_each_entry(n, head, link) {
        const fb_video_mode* m = &n->mode;
        if (m->xres < var->xres || m->yres < var->yres) continue;
        // Distance is the excess width plus the excess height. For 800x600, a 1024x768 mode scores
        // 224 + 168 = 392 and beats 1280x1024 at 480 + 424 = 904. The test above keeps both
        // differences from going below 0. If no mode is large enough, the result is null.
        u32 d = (m->xres - var->xres) + (m->yres - var->yres);
        if (d < best_d || (d == best_d && m->refresh > best->refresh)) {
            best = m;
            best_d = d;
        }
    }
    return best;
}

// The listed mode of the nearest size; ties take the nearer refresh.
const fb_video_mode* fb_mode_nearest(const fb_video_mode* mode, list_head* head) {
    const fb_video_mode* best = nullptr;
    u32 best_d = ~0u, best_r = ~0u;
    // The operands are unsigned, so the smaller is always subtracted from the larger. For a wanted
    // 1000x700, 1024x768 scores 24 + 68 = 92 and 800x600 scores 200 + 100 = 300.
    auto dist = [](u32 a, u32 b) { return a > b ? a - b : b - a; };
    fb_mode_node* n;
    list_for_each_entry(n, head, link) {
        const fb_video_mode* m = &n->mode;
        u32 d = dist(m->xres, mode->xres) + dist(m->yres, mode->yres), r = dist(m->refresh, mode->refresh);
        if (d < best_d || (d == best_d && r < best_r)) {
            best = m;
            best_d = d;
            best_r = r;
        }
    }
    return best;
}

// A new mode list: modes the driver refuses go, the current mode stays
// listed, and the console moves its consoles to modes of the new list.
int fb_mode_list_changed(fb_info* info) {
    fb_mode_node *n, *next;
    if (info->fbops->fb_var_check)
        list_for_each_entry_safe(n, next, &info->mode_list, link) {
            // The check hook may alter what it is given, so each mode is tried on a fresh copy and
            // info->var stays as it is.
            fb_var_info var = info->var;
            fb_var_from_mode(&var, &n->mode);
            if (info->fbops->fb_var_check(&var, info)) {
                list_del(&n->link);
                kfree(n);
            }
        }
    if (list_empty(&info->mode_list)) return 1;
    if (!fb_mode_match(&info->var, &info->mode_list)) {
        fb_video_mode cur;
        fb_mode_from_var(&cur, &info->var);
        if (int err = fb_mode_list_add(&cur, &info->mode_list)) return err;
    }
    fbcon_on_new_modes(info);
    return 0;
}

// Counts the bits that carry colour. If red, green and blue share one place and length, the pixel
// is an index or a grey value and that length counts once: 8, 8, 8 at offset 0 gives 8. Otherwise
// the lengths add up, so 5, 6, 5 gives 16.
u32 fb_colour_depth(const fb_var_info* var, const fb_fix_info* fix) {
    if (fix->visual_kind == 0 || fix->visual_kind == 1) return 1;
    if (var->green.length == var->blue.length && var->green.length == var->red.length &&
        var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
        return var->green.length;
    return var->green.length + var->red.length + var->blue.length;
}

// The source rows are packed s_pitch bytes apart and the destination rows d_pitch, so bytes of a
// row beyond s_pitch are left alone.
void fb_pad_glyph_aligned(u8* dst, u32 d_pitch, const u8* src, u32 s_pitch, u32 height) {
    // Fonts up to 8 pixels wide have one byte a row: no copy call for it.
    if (s_pitch == 1) {
        for (u32 i = 0; i < height; i++, dst += d_pitch) dst[0] = src[i];
        return;
    }
    for (u32 i = 0; i < height; i++, dst += d_pitch, src += s_pitch) memcpy(dst, src, s_pitch);
}

// Glyph rows of idx bytes placed shift_low bits into each destination row:
// every source byte is split over two destination bytes and the bits in
// front of the glyph are kept. mod is the glyph's width in its last byte
// (0 for a full byte), which says whether the last byte spills over.
void fb_pad_glyph_unaligned(u8* dst, u32 d_pitch, const u8* src, u32 idx, u32 height, u32 shift_high,
                            u32 shift_low, u32 mod) {
    // With shift_low 3 and shift_high 5, keep is 0xe0. A source byte 0xff then sets the low five
    // bits of dst[j] and puts 0xe0 in dst[j + 1], whose top three bits the next round preserves
    // through keep.
    u8 keep = (u8)(0xff << shift_high);
    // A last byte with 4 used bits shifted by 3 needs 7 bits and fits, so nothing is written
    // beyond it; a full byte needs 11 and spills. Without this test the last column could write
    // past the end of the row.
    bool spill = (mod ? mod : 8) + shift_low > 8;
    for (u32 i = 0; i < height; i++, dst += d_pitch, src += idx)
        for (u32 j = 0; j < idx; j++) {
            dst[j] = (u8)((dst[j] & keep) | (src[j] >> shift_low));
            if (j + 1 < idx || spill) dst[j + 1] = (u8)(src[j] << shift_high);
        }
}

// Leaves a valid empty head, so the list can be filled again.
void fb_mode_list_free(list_head* head) {
    while (!list_empty(head)) {
        fb_mode_node* n = list_first_entry(head, fb_mode_node, link);
        list_del(&n->link);
        kfree(n);
    }
}

// A name must be followed by a colon to match, so "ab" does not pick up "abc:...". The loop runs
// on after a hit, which lets the last matching option win. The result is the text after the colon,
// the default option, or null.
const char* fb_mode_option_for(const char* name) {
    const char* found = nullptr;
    size_t n = strlen(name);
    for (char* s : video_option_strings)
        if (s && !strncmp(s, name, n) && s[n] == ':') found = s + n + 1;
    return found ? found : fb_mode_default_option;
}

// Returns 0 if the driver may run and 1 if it is switched off, either by an option starting with
// "off" or by "ofonly" for a name that does not start with "offb". The copy in *out belongs to the
// caller; it is null if there is no option or no memory.
int fb_options_for(const char* name, char** out) {
    bool enabled = !fb_ofonly || !strncmp(name, "offb", 4);
    const char* opt = fb_mode_option_for(name);
    if (opt && !strncmp(opt, "off", 3)) enabled = false;
    if (out) *out = opt ? kstrdup(opt, GFP_KERNEL) : nullptr;
    return enabled ? 0 : 1;
}

// Hands out space in the buffer like a ring: round the last end up to the alignment, and start
// again at 0 if the request does not fit. With offset 10 and alignment 4 the result is (10 + 3) /
// 4 * 4 = 12. A request must not exceed pix->size, because the size is not tested again after the
// wrap.
u32 fb_pixmap_offset(fb_info* info, fb_pixmap_info* pix, u32 size) {
    if (pix->flags & 0x4) {
        if ((pix->flags & 0x100) && info->fbops->fb_engine_sync) info->fbops->fb_engine_sync(info);
        return 0;
    }
    u32 a = pix->buffer_alignment ? pix->buffer_alignment : 1;
    u32 off = (pix->offset + a - 1) / a * a;
    if (off + size > pix->size) {
        // Going back to 0 reuses bytes the engine may still be reading from earlier requests, so
        // it has to finish first.
        if ((pix->flags & 0x100) && info->fbops->fb_engine_sync) info->fbops->fb_engine_sync(info);
        off = 0;
    }
    pix->offset = off + size;
    return off;
}

// Checks the offsets against the driver's step sizes and the virtual screen, and changes info->var
// only after the driver has accepted. Offset 0 needs no step, so a driver without panning steps
// can still be sent to the origin.
int fb_pan_view(fb_info* info, fb_var_info* var) {
    fb_fix_info* fix = &info->fix;
    u32 yoff = var->yoff, xoff = var->xoff;
    bool wrap = var->scan_mode & 0x100;
    // When wrapping, the view may run over the end, so yoff is limited by the whole virtual
    // height. Otherwise the visible lines must fit: with 1536 virtual and 768 visible lines, yoff
    // can be at most 768.
    u32 yres = wrap ? 0 : info->var.yres;
    if (yoff) {
        u32 step = wrap ? fix->ywrap_step : fix->ypan_step;
        // With a step of 8, a yoff of 12 leaves 4 and is refused. Testing for step 0 first also
        // avoids dividing by it.
        if (!step || yoff % step) return -EINVAL;
    }
    if (xoff && (!fix->xpan_step || xoff % fix->xpan_step)) return -EINVAL;
    // These unsigned differences rely on the virtual size being no smaller than the visible one,
    // which fb_var_apply enforces for the modes it sets.
    if (!info->fbops->fb_pan_view || yoff > info->var.yres_virt - yres || xoff > info->var.xres_virt - info->var.xres)
        return -EINVAL;
    int err = info->fbops->fb_pan_view(var, info);
    if (err) return err;
    info->var.xoff = xoff;
    info->var.yoff = yoff;
    // Only the wrap bit is taken over; the other scan bits belong to the mode and must not change
    // through a pan.
    info->var.scan_mode = (info->var.scan_mode & ~0x100u) | (var->scan_mode & 0x100u);
    return 0;
}

// Callers hold info->lock. Levels above 4 are cut to 4, and the new level is visible in
// info->blank while the hook runs, then taken back if the hook fails.
int fb_blank_screen(fb_info* info, int level) {
    if (!info->fbops->fb_blank_screen) return -EINVAL;
    if (level > 4) level = 4;
    u32 old = info->blank;
    info->blank = (u32)level;
    int err = info->fbops->fb_blank_screen(level, info);
    if (err) info->blank = old;
    return err;
}

// Blanks the screen and tells the console, which blanks or unblanks the
// terminal that the framebuffer shows.
int fb_blank_and_notify(fb_info* info, int level) {
    mutex_lock(&info->lock);
    int err = fb_blank_screen(info, level);
    mutex_unlock(&info->lock);
    // Runs after info->lock is released, while the callers here still hold the console lock. It
    // passes the stored level, so a request for 7 reaches the console as 4.
    if (!err) fbcon_on_blank(info, (int)info->blank);
    return err;
}

// Needs the console lock. For a suspend the console is told before the state changes, and for a
// resume the state is already 0 when the console is told. While it is nonzero, fb_dev_read and
// fb_dev_write return -EPERM.
void fb_suspend_state_set(fb_info* info, u32 state) {
    BUG_ON(!console_lock_is_held());
    if (state) {
        fbcon_on_suspend(info);
        info->state = 1;
    } else {
        info->state = 0;
        fbcon_on_resume(info);
    }
}

// Takes the request through the checks, then the driver, then info->var. Callers hold the console
// lock and info->lock. The driver may adjust *var, so on success it can differ from what was
// asked.
int fb_var_apply(fb_info* info, fb_var_info* var) {
    // With this bit the request removes a mode from the list and sets none. The mode in use and
    // one that a console still needs are refused; a mode that is not listed counts as removed.
    if (var->activation & 0x100) {
        fb_video_mode m, cur;
        fb_mode_from_var(&m, var);
        fb_mode_from_var(&cur, &info->var);
        if (fb_modes_equal(&m, &cur)) return -EINVAL;
        if (fbcon_mode_in_use(info, &m)) return -EINVAL;
        fb_mode_node* n;
        list_for_each_entry(n, &info->mode_list, link) if (fb_modes_equal(&n->mode, &m)) {
            // info->mode points into the node about to be freed, so it has to be cleared first.
            if (info->mode == &n->mode) info->mode = nullptr;
            list_del(&n->link);
            kfree(n);
            break;
        }
        return 0;
    }
    // An unchanged request costs no mode switch. Bit 0x80 forces one, and fb_activate_copy sets it
    // for all writes from sysfs.
    if (!(var->activation & 0x80) && !memcmp(var, &info->var, sizeof(*var))) return 0;
    // With such a gray value, the twelve words from red.offset on have to be zero.
    if ((info->fix.caps & 1) && var->gray > 1) {
        const u32* f = &var->red.offset;
        for (int i = 0; i < 12; i++)
            if (f[i]) return -EINVAL;
    }
    // Without a check hook the mode is fixed: the caller gets the current settings back and a
    // success.
    if (!info->fbops->fb_var_check) {
        *var = info->var;
        return 0;
    }
    // The products are formed in 64 bits because 65536 * 65536 would wrap to 0 in 32 bits and
    // pass.
    if (var->xres < 8 || var->yres < 8 || (u64)var->xres * var->yres > 0xffffffffu ||
        (u64)var->xres_virt * var->yres_virt > 0xffffffffu)
        return -EINVAL;
    int err = info->fbops->fb_var_check(var, info);
    if (err) return err;
    // Looks at the values after the driver's adjustments. A virtual size below the visible one
    // would make the subtractions in fb_pan_view wrap.
    if (var->xres_virt < var->xres || var->yres_virt < var->yres) {
        printk(KERN_WARNING "WARNING: fbcon: Driver '%s' missed to adjust virtual screen size (%ux%u vs. %ux%u)\n",
               info->fix.id, var->xres_virt, var->yres_virt, var->xres, var->yres);
        return -EINVAL;
    }
    // Any of these bits makes the request a trial: *var holds what the driver would set, and
    // nothing has been applied.
    if (var->activation & 0xf) return 0;
    if (info->fbops->fb_caps_query) {
        fb_glyph_caps need, can = {};
        fbcon_query_needs(info, &need, var->activation & 0x40);
        info->fbops->fb_caps_query(info, &can, var);
        // Every width the console needs has to be among those the driver can draw. Needing 0x80
        // with 0x8080 on offer leaves no bit over and fits; with 0x8000 on offer bit 0x80 is left
        // and the mode is refused.
        bool fits = !(need.widths & ~can.widths) && need.glyph_count <= can.glyph_count;
        for (int i = 0; i < 4; i++) fits = fits && !(need.heights[i] & ~can.heights[i]);
        if (!fits) return -EINVAL;
    }
    // fb_set_par is given only info and so reads the new mode from info->var. The old settings are
    // kept to put back if it fails.
    fb_var_info old = info->var;
    info->var = *var;
    if (info->fbops->fb_set_par) {
        err = info->fbops->fb_set_par(info);
        if (err) {
            info->var = old;
            printk(KERN_WARNING "detected fb_set_par error, error code: %d\n", err);
            return err;
        }
    }
    // Restores the view position and the colours for the new mode. Their results are ignored, so a
    // driver without a pan hook can still change modes.
    fb_pan_view(info, &info->var);
    fb_cmap_apply(&info->colour_map, info);
    fb_video_mode m;
    fb_mode_from_var(&m, &info->var);
    // Keeps the current mode among the listed ones; one that is already there is not added twice.
    if (!list_empty(&info->mode_list)) {
        err = fb_mode_list_add(&m, &info->mode_list);
        if (err) {
            info->var = old;
            return err;
        }
    }
    return 0;
}

// Asks the console before anything changes and resizes its consoles only after success. The
// console lock has to be held, then info->lock, as both callers here do.
int fb_var_apply_and_notify(fb_info* info, fb_var_info* var) {
    int err = fbcon_mode_change_ok(info, var);
    if (err) return err;
    err = fb_var_apply(info, var);
    if (!err) fbcon_resize_consoles(info, var->activation & 0x40);
    return err;
}

}

// ---- the class device and its attributes ----

namespace {

// Gives text such as "U:640x480p-59" and a newline. Modes from fb_mode_from_var carry flag value
// 32, which has none of the three tested bits, so they print as 'U'. store_mode compares against
// this exact text, so a change of format changes what it accepts.
void fb_mode_string(char* buf, size_t size, const fb_video_mode* m) {
    char kind = (m->mode_flags & 2) ? 'S' : (m->mode_flags & 4) ? 'V' : (m->mode_flags & 1) ? 'D' : 'U';
    char scan = (m->scan_mode & 2) ? 'd' : (m->scan_mode & 1) ? 'i' : 'p';
    snprintf(buf, size, "%c:%ux%u%c-%u\n", kind, m->xres, m->yres, scan, m->refresh);
}

// fb_register passes info as the driver data when it creates the device.
fb_info* info_of(device* dev) { return (fb_info*)dev_get_drvdata(dev); }

// The shared path of the sysfs writes: the caller edits a copy of info->var, and a refused copy is
// simply dropped. The force bit makes the driver run even when the values are equal.
int fb_activate_copy(fb_info* info, fb_var_info* var) {
    var->activation |= 0x80;
    console_take_lock();
    mutex_lock(&info->lock);
    int err = fb_var_apply_and_notify(info, var);
    mutex_unlock(&info->lock);
    console_release_lock();
    return err;
}

ssize_t show_name(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%s\n", info_of(dev)->fix.id); }
ssize_t show_stride(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%u\n", info_of(dev)->fix.line_bytes); }
ssize_t show_bpp(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%u\n", info_of(dev)->var.bits_per_pixel); }
ssize_t store_bpp(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    fb_var_info var = info->var;
    // Base 0 accepts decimal, 0x and octal forms. The value is not checked here; the driver's
    // check hook rounds or refuses it.
    var.bits_per_pixel = (u32)simple_strtoul(buf, nullptr, 0);
    int err = fb_activate_copy(info, &var);
    return err ? err : (ssize_t)count;
}
// Two numbers separated by one character ("640,448"); the second must
// start inside what was written.
int parse_pair(const char* buf, size_t count, u32* a, u32* b) {
    char* last = nullptr;
    *a = (u32)simple_strtoul(buf, &last, 0);
    last++;
    // For "640,448" the first number ends at index 3, so the second starts at 4, inside the 7
    // bytes. For "640" the start would be 4 with a count of 3, which is refused before anything is
    // read there.
    if ((size_t)(last - buf) >= count) return -EINVAL;
    *b = (u32)simple_strtoul(last, &last, 0);
    return 0;
}
ssize_t show_virtual(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u,%u\n", info_of(dev)->var.xres_virt, info_of(dev)->var.yres_virt);
}
ssize_t store_virtual(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    fb_var_info var = info->var;
    if (parse_pair(buf, count, &var.xres_virt, &var.yres_virt)) return -EINVAL;
    int err = fb_activate_copy(info, &var);
    return err ? err : (ssize_t)count;
}
ssize_t show_modes(device* dev, device_attribute*, char* buf) {
    fb_info* info = info_of(dev);
    size_t n = 0;
    fb_mode_node* m;
    list_for_each_entry(m, &info->mode_list, link) {
        // Output is limited to 4095 bytes, within the one page sysfs provides; the last line is
        // cut if it does not fit.
        if (n > 4094) break;
        char line[64];
        fb_mode_string(line, sizeof line, &m->mode);
        size_t l = strlen(line);
        if (n + l > 4095) l = 4095 - n;
        memcpy(buf + n, line, l);
        n += l;
    }
    return (ssize_t)n;
}
// Takes an array of binary fb_video_mode records, not the text that show_modes prints. The new
// list is built before any lock is taken, and the old one is kept aside until the new one has been
// accepted.
ssize_t store_modes(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    if (count % sizeof(fb_video_mode)) return -EINVAL;
    list_head fresh;
    INIT_LIST_HEAD(&fresh);
    const fb_video_mode* modes = (const fb_video_mode*)buf;
    for (size_t i = 0; i < count / sizeof(fb_video_mode); i++) {
        fb_video_mode m = modes[i];
        // The pointer in the record came from the writer and means nothing in the kernel.
        m.name = nullptr;
        if (fb_mode_list_add(&m, &fresh)) {
            fb_mode_list_free(&fresh);
            return -ENOMEM;
        }
    }
    console_take_lock();
    mutex_lock(&info->lock);
    list_head old;
    INIT_LIST_HEAD(&old);
    // Splicing moves the nodes without copying and leaves the source empty. If the new list fails,
    // the old nodes go back unchanged and info->mode still points at a live one.
    list_splice_init(&info->mode_list, &old);
    list_splice_init(&fresh, &info->mode_list);
    int err = fb_mode_list_changed(info);
    // An empty write ends here too: it has no modes, so fb_mode_list_changed returns 1 and the old
    // list comes back.
    if (err > 0) err = -EINVAL;  // the driver took none of them
    if (err) {
        fb_mode_list_free(&info->mode_list);
        list_splice_init(&old, &info->mode_list);
    } else {
        // The consoles have already moved to modes of the new list, so the old nodes can go.
        // info->mode pointed into them and is cleared as well.
        fb_mode_list_free(&old);
        info->mode = nullptr;
    }
    mutex_unlock(&info->lock);
    console_release_lock();
    // The whole record set was taken: report it written, so that a writer
    // looping until everything is written ends.
    return err ? err : (ssize_t)count;
}
ssize_t show_mode(device* dev, device_attribute*, char* buf) {
    fb_info* info = info_of(dev);
    // No listed mode has been chosen through sysfs, or the list has been replaced since; the file
    // then reads as empty.
    if (!info->mode) return 0;
    fb_mode_string(buf, 64, info->mode);
    return (ssize_t)strlen(buf);
}
ssize_t store_mode(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    fb_mode_node* n;
    list_for_each_entry(n, &info->mode_list, link) {
        char line[64];
        fb_mode_string(line, sizeof line, &n->mode);
        // Comparing over the longer length rules out matches on a prefix. The newline counts:
        // "U:640x480p-59" written without it is 13 bytes against a line of 14 and does not match.
        if (strncmp(line, buf, max(strlen(line), count))) continue;
        fb_var_info var = info->var;
        fb_var_from_mode(&var, &n->mode);
        int err = fb_activate_copy(info, &var);
        if (err) return err;
        // Set only after the change succeeded. The pointer is to the list's own node, not to a
        // copy.
        info->mode = &n->mode;
        return (ssize_t)count;
    }
    return -EINVAL;
}
ssize_t show_blank(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%u\n", info_of(dev)->blank); }
ssize_t store_blank(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    console_take_lock();
    int err = fb_blank_and_notify(info, (int)simple_strtoul(buf, nullptr, 0));
    console_release_lock();
    return err ? err : (ssize_t)count;
}
ssize_t show_state(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%u\n", info_of(dev)->state); }
ssize_t store_state(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    u32 state = (u32)simple_strtoul(buf, nullptr, 0);
    // fb_suspend_state_set stops the kernel if the console lock is not held.
    console_take_lock();
    mutex_lock(&info->lock);
    fb_suspend_state_set(info, state);
    mutex_unlock(&info->lock);
    console_release_lock();
    return (ssize_t)count;
}
ssize_t store_pan(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    fb_var_info var = info->var;
    if (parse_pair(buf, count, &var.xoff, &var.yoff)) return -EINVAL;
    console_take_lock();
    int err = fb_pan_view(info, &var);
    console_release_lock();
    return err ? err : (ssize_t)count;
}
ssize_t store_rotate(device* dev, device_attribute*, const char* buf, size_t count) {
    fb_info* info = info_of(dev);
    fb_var_info var = info->var;
    // Rotation goes through a full mode change, so the driver's check hook decides which values it
    // accepts.
    var.rotate = (u32)simple_strtoul(buf, nullptr, 0);
    int err = fb_activate_copy(info, &var);
    return err ? err : (ssize_t)count;
}
ssize_t show_pan(device* dev, device_attribute*, char* buf) {
    return sprintf(buf, "%u,%u\n", info_of(dev)->var.xoff, info_of(dev)->var.yoff);
}
ssize_t show_rotate(device* dev, device_attribute*, char* buf) { return sprintf(buf, "%u\n", info_of(dev)->var.rotate); }
ssize_t show_empty(device*, device_attribute*, char*) { return 0; }
ssize_t store_ignored(device*, device_attribute*, const char*, size_t) { return 0; }

device_attribute fb_attr_name = {{"name", 0444}, show_name, nullptr};
device_attribute fb_attr_stride = {{"stride", 0444}, show_stride, nullptr};
device_attribute fb_attr_bpp = {{"bits_per_pixel", 0644}, show_bpp, store_bpp};
device_attribute fb_attr_virtual = {{"virtual_size", 0644}, show_virtual, store_virtual};
device_attribute fb_attr_modes = {{"modes", 0644}, show_modes, store_modes};
device_attribute fb_attr_mode = {{"mode", 0644}, show_mode, store_mode};
device_attribute fb_attr_blank = {{"blank", 0644}, show_blank, store_blank};
device_attribute fb_attr_state = {{"state", 0644}, show_state, store_state};
device_attribute fb_attr_pan = {{"pan", 0644}, show_pan, store_pan};
device_attribute fb_attr_rotate = {{"rotate", 0644}, show_rotate, store_rotate};
device_attribute fb_attr_cursor = {{"cursor", 0644}, show_empty, store_ignored};
device_attribute fb_attr_console = {{"console", 0644}, show_empty, store_ignored};
// The null entry marks the end of the array for sysfs. The group is handed over when the device is
// created, so the files appear together with it.
sysfs_attribute* fb_attrs[] = {&fb_attr_name.attr, &fb_attr_stride.attr, &fb_attr_bpp.attr, &fb_attr_virtual.attr,
                               &fb_attr_modes.attr, &fb_attr_mode.attr, &fb_attr_blank.attr, &fb_attr_state.attr,
                               &fb_attr_pan.attr, &fb_attr_rotate.attr, &fb_attr_cursor.attr, &fb_attr_console.attr,
                               nullptr};
sysfs_attr_group fb_group = {nullptr, nullptr, nullptr, nullptr, fb_attrs, nullptr};
const sysfs_attr_group* fb_groups[] = {&fb_group, nullptr};

}  // namespace

extern "C" {

// Prepares the info completely under fb_registration_lock and only then puts it in the lowest free
// slot, so that fb_info_get never finds a half-filled one.
int fb_register(fb_info* info) {
    mutex_lock(&fb_registration_lock);
    int err = 0;
    // Flipping the bit makes it set exactly when the driver had not asked for foreign byte order;
    // if it is now clear, the framebuffer needs the other order and is refused. The second flip
    // restores the driver's value.
    info->flags ^= FBINFO_FOREIGN_ENDIAN;
    if (!(info->flags & FBINFO_FOREIGN_ENDIAN)) {
        printk(KERN_ERR "%s: enable CONFIG_FB_LITTLE_ENDIAN to support this framebuffer\n", info->fix.id);
        mutex_unlock(&fb_registration_lock);
        return -ENOSYS;
    }
    info->flags ^= FBINFO_FOREIGN_ENDIAN;
    if (fb_slot_count >= FB_MAX) {
        mutex_unlock(&fb_registration_lock);
        return -ENXIO;
    }
    // The count test above guarantees a free slot, so the search needs no limit of its own.
    int slot = 0;
    while (fb_slots[slot]) slot++;
    INIT_LIST_HEAD(&info->mode_list);
    fb_video_mode m;
    fb_mode_from_var(&m, &info->var);
    // The list starts with the current mode, so it is not empty and fb_var_apply goes on adding to
    // it.
    err = fb_mode_list_add(&m, &info->mode_list);
    if (err) {
        mutex_unlock(&fb_registration_lock);
        return err;
    }
    info->node = slot;
    // This reference belongs to the registration and is dropped at the end of fb_unregister.
    atomic_set(&info->count, 1);
    mutex_init(&info->lock);
    mutex_init(&info->mem_map_lock);
    if (info->fbops->fb_blank_screen) info->blank = 4;
    // Before the class exists no device can be made, and info->dev stays null, which fb_unregister
    // allows for. The device number is major 29 shifted by 20 bits plus the slot: slot 1 gives
    // 0x1d00001, and the device file masks with 0xfffff to get the 1 back.
    if (graphics_ready) {
        info->dev = device_create_with_groups(&graphics_class, info->parent_dev, (u32)(FB_MAJOR << 20 | slot), info,
                                              fb_groups, "fb%d", slot);
        if (IS_ERR(info->dev)) {
            printk(KERN_WARNING "Unable to create device for framebuffer %d; error %ld\n", slot, PTR_ERR(info->dev));
            // The framebuffer goes on without its device; the null keeps the error pointer away
            // from device_unregister.
            info->dev = nullptr;
        }
    }
    if (!info->pixmap_info.addr) {
        info->pixmap_info.addr = (u8*)kmalloc(8192, GFP_KERNEL);
        if (info->pixmap_info.addr) {
            info->pixmap_info.size = 8192;
            info->pixmap_info.buffer_alignment = 1;
            info->pixmap_info.scanline_alignment = 1;
            info->pixmap_info.access_width_align = 32;
            // Bit 0 marks the buffer as allocated here, and fb_unregister frees it only if the bit
            // is set. A driver's own buffer must not carry it unless kfree may release it.
            info->pixmap_info.flags = 1;
        }
    }
    info->pixmap_info.offset = 0;
    // A driver that leaves these masks at 0 has stated no limits, so all glyph sizes are allowed.
    if (!info->pixmap_info.glyph_widths_ok) info->pixmap_info.glyph_widths_ok = ~0ull;
    if (!info->pixmap_info.glyph_heights_ok[0])
        for (auto& w : info->pixmap_info.glyph_heights_ok) w = ~0u;
    fb_slots[slot] = info;
    fb_slot_count++;
    mutex_unlock(&fb_registration_lock);
    // The registration lock is already released here, so fb_info_get, which takes it, can be used
    // while the console adopts the new framebuffer.
    console_take_lock();
    err = fbcon_on_fb_added(info);
    console_release_lock();
    return err;
}

// The order matters: the device and its attributes go first, then the console lets go, and only
// then are the buffer and the mode list freed. Clearing the slot makes file_fb fail for files
// still open, while their references keep info itself alive.
void fb_unregister(fb_info* info) {
    mutex_lock(&fb_registration_lock);
    BUG_ON(fb_slots[info->node] != info);
    if (info->dev) device_unregister(info->dev);
    info->dev = nullptr;
    console_take_lock();
    fbcon_release_fb(info);
    console_release_lock();
    if (info->pixmap_info.flags & 1) kfree(info->pixmap_info.addr);
    info->pixmap_info.addr = nullptr;
    console_take_lock();
    // Consoles may still point at modes in the list, so they have to drop them before the nodes
    // are freed.
    fbcon_drop_mode_list(&info->mode_list);
    console_release_lock();
    fb_mode_list_free(&info->mode_list);
    fb_slots[info->node] = nullptr;
    fb_slot_count--;
    console_take_lock();
    fbcon_on_fb_removed(info);
    console_release_lock();
    mutex_unlock(&fb_registration_lock);
    // Done after unlocking and as the last step, since the destroy hook may free info.
    fb_info_put(info);
}

// Has three results: an error pointer for an index out of range, null for an empty slot, or an
// info with one more reference that the caller must give back with fb_info_put. Counting under the
// lock is what makes it sound, because fb_unregister clears the slot under the same lock before
// dropping its own reference.
fb_info* fb_info_get(int index) {
    if (index < 0 || index >= FB_MAX) return (fb_info*)ERR_PTR(-ENODEV);
    mutex_lock(&fb_registration_lock);
    fb_info* info = fb_slots[index];
    if (info) atomic_inc(&info->count);
    mutex_unlock(&fb_registration_lock);
    return info;
}

// The caller must not use info afterwards, as the last put may have freed it. A put without a
// matching get warns and leaves the count alone.
void fb_info_put(fb_info* info) {
    if (atomic_read(&info->count) <= 0) {
        WARN_ON(1);
        return;
    }
    if (atomic_dec_and_test(&info->count) && info->fbops->fb_destroy_hook) info->fbops->fb_destroy_hook(info);
}

}

// ---- the device file ----

namespace {

// An open file keeps its info after fb_unregister, but the slot is then empty or holds another
// one. The comparison yields null in that case, and the file operations return -ENODEV.
fb_info* file_fb(file* f) {
    fb_info* info = (fb_info*)f->private_data;
    unsigned minor = f->inode->i_devnum & 0xfffff;
    return minor < FB_MAX && fb_slots[minor] == info ? info : nullptr;
}

int fb_dev_open(inode* i, file* f) {
    unsigned minor = i->i_devnum & 0xfffff;
    fb_info* info = fb_info_get((int)minor);
    if (!info) {
        // An empty slot gives a module with the matching name a chance to load; its result is
        // ignored because the second lookup decides.
        request_module("fb%d", minor);
        info = fb_info_get((int)minor);
    }
    if (!info) return -ENODEV;
    if (IS_ERR(info)) return (int)PTR_ERR(info);
    mutex_lock(&info->lock);
    int err = 0;
    f->private_data = info;
    if (info->fbops->fb_open_hook) err = info->fbops->fb_open_hook(info, 1);
    mutex_unlock(&info->lock);
    // A failed open gets no release call, so the reference has to be returned here. After a
    // successful one it is kept until fb_dev_release.
    if (err) fb_info_put(info);
    return err;
}

// Uses private_data directly and not file_fb: the reference has to be dropped even if the
// framebuffer was unregistered while the file was open.
int fb_dev_release(inode*, file* f) {
    fb_info* info = (fb_info*)f->private_data;
    mutex_lock(&info->lock);
    if (info->fbops->fb_release) info->fbops->fb_release(info, 1);
    mutex_unlock(&info->lock);
    fb_info_put(info);
    return 0;
}

long fb_dev_read(file* f, user_ptr<char> buf, size_t count, s64* pos) {
    fb_info* info = file_fb(f);
    if (!info) return -ENODEV;
    if (!info->fbops->fb_read) {
        printk_once(KERN_WARNING "fb%d: %s", info->node, "fb_WARN_ON_ONCE(!info->fbops->fb_read)");
        return -EINVAL;
    }
    // A suspended framebuffer is not read; the same test guards writing.
    if (info->state) return -EPERM;
    return info->fbops->fb_read(info, buf, count, pos);
}

long fb_dev_write(file* f, user_ptr<const char> buf, size_t count, s64* pos) {
    fb_info* info = file_fb(f);
    if (!info) return -ENODEV;
    if (!info->fbops->fb_write) {
        printk_once(KERN_WARNING "fb%d: %s", info->node, "fb_WARN_ON_ONCE(!info->fbops->fb_write)");
        return -EINVAL;
    }
    if (info->state) return -EPERM;
    return info->fbops->fb_write(info, buf, count, pos);
}

int fb_dev_mmap(file* f, vm_area_struct* vma) {
    fb_info* info = file_fb(f);
    if (!info) return -ENODEV;
    if (!info->fbops->fb_mmap) {
        printk_once(KERN_WARNING "fb%d: %s", info->node, "fb_WARN_ON_ONCE(!info->fbops->fb_mmap)");
        return -ENODEV;
    }
    // A mutex of its own, so a mapping does not wait for a mode change or a driver ioctl that
    // holds info->lock.
    mutex_lock(&info->mem_map_lock);
    int err = info->fbops->fb_mmap(info, vma);
    mutex_unlock(&info->mem_map_lock);
    return err;
}

long fb_dev_ioctl(file* f, unsigned cmd, user_ptr<void> arg) {
    fb_info* info = file_fb(f);
    if (!info) return -ENODEV;
    user_ptr<void> up = arg;
    switch (cmd) {
    case 0x4600: {
        mutex_lock(&info->lock);
        // A snapshot is taken under the lock and copied out after it, so a fault in user memory
        // does not hold up other users of the framebuffer.
        fb_var_info var = info->var;
        mutex_unlock(&info->lock);
        return copy_to_user(up, &var, sizeof var) ? -EFAULT : 0;
    }
    case 0x4601: {
        fb_var_info var;
        if (copy_from_user(&var, up, sizeof var)) return -EFAULT;
        console_take_lock();
        mutex_lock(&info->lock);
        int err = fb_var_apply_and_notify(info, &var);
        mutex_unlock(&info->lock);
        console_release_lock();
        // The driver may have adjusted the request, so the caller gets back what was really set.
        if (!err && copy_to_user(up, &var, sizeof var)) err = -EFAULT;
        return err;
    }
    case 0x4602: {
        mutex_lock(&info->lock);
        fb_fix_info fix = info->fix;
        // Changes only the local copy; the caller sees 0 in place of the physical address.
        if (info->flags & FBINFO_HIDE_PHYS) fix.mem_start = 0;
        mutex_unlock(&info->lock);
        return copy_to_user(up, &fix, sizeof fix) ? -EFAULT : 0;
    }
    case 0x4604: {
        fb_colour_map user, cmap = {};
        if (copy_from_user(&user, up, sizeof user)) return -EFAULT;
        mutex_lock(&info->lock);
        // The colours are first copied to a kernel map under the lock, so the copy to user memory
        // can fault without holding it. fb_cmap_free accepts the empty map left by a failed
        // allocation.
        int err = fb_cmap_create_flags(&cmap, info->colour_map.len, info->colour_map.transp != nullptr, GFP_KERNEL);
        if (!err) {
            err = fb_cmap_copy(&info->colour_map, &cmap);
            cmap.start = info->colour_map.start;
        }
        mutex_unlock(&info->lock);
        if (!err) err = fb_cmap_copy_out(&cmap, &user);
        fb_cmap_free(&cmap);
        return err;
    }
    case 0x4605: {
        fb_colour_map user;
        if (copy_from_user(&user, up, sizeof user)) return -EFAULT;
        return fb_cmap_apply_user(&user, info);
    }
    case 0x4606: {
        fb_var_info var;
        if (copy_from_user(&var, up, sizeof var)) return -EFAULT;
        console_take_lock();
        mutex_lock(&info->lock);
        int err = fb_pan_view(info, &var);
        mutex_unlock(&info->lock);
        console_release_lock();
        if (!err && copy_to_user(up, &var, sizeof var)) err = -EFAULT;
        return err;
    }
    case 0x460F: {
        u32 rec[2];
        if (copy_from_user(rec, up, sizeof rec)) return -EFAULT;
        // Console numbers are 1 to 63 for the caller and start at 0 for fbcon, hence the
        // subtraction below.
        if (rec[0] < 1 || rec[0] > 63) return -EINVAL;
        console_take_lock();
        rec[1] = (u32)fbcon_console_fb((int)rec[0] - 1);
        console_release_lock();
        return copy_to_user(up, rec, sizeof rec) ? -EFAULT : 0;
    }
    case 0x4610: {
        u32 rec[2];
        if (copy_from_user(rec, up, sizeof rec)) return -EFAULT;
        if (rec[0] < 1 || rec[0] > 63 || rec[1] >= FB_MAX) return -EINVAL;
        // Mapping to an empty slot first tries to load a module for it; if the slot is still empty
        // afterwards, the request is refused.
        if (!fb_slots[rec[1]]) request_module("fb%d", rec[1]);
        if (!fb_slots[rec[1]]) return -EINVAL;
        console_take_lock();
        int err = fbcon_map_console((int)rec[0] - 1, (int)rec[1], true);
        console_release_lock();
        return err;
    }
    case 0x4611: {
        // Here the argument is the blank level itself, 0 to 4, and not an address. info->lock must
        // not be taken in this case, since fb_blank_and_notify takes it.
        if (user_ptr_addr(arg) > 4) return -EINVAL;
        console_take_lock();
        int err = fb_blank_and_notify(info, (int)user_ptr_addr(arg));
        console_release_lock();
        return err;
    }
    // Answered here so that it never reaches the driver's hook.
    case 0xC0484608: return -EINVAL;
    default: {
        if (!info->fbops->fb_driver_ioctl) return -ENOTTY;
        // The driver's hook runs with info->lock held but without the console lock, so it must not
        // call anything that takes info->lock again.
        mutex_lock(&info->lock);
        int err = info->fbops->fb_driver_ioctl(info, cmd, arg);
        mutex_unlock(&info->lock);
        return err;
    }
    }
}

const file_ops fb_fops = {
    .seek = generic_file_llseek,
    .read = fb_dev_read,
    .write = fb_dev_write,
    .ioctl = fb_dev_ioctl,
    .mmap = fb_dev_mmap,
    .open = fb_dev_open,
    .release = fb_dev_release,
};

int proc_fb_show(seq_file* m, void*) {
    // The lock keeps a framebuffer from being unregistered while its name is printed.
    mutex_lock(&fb_registration_lock);
    for (int i = 0; i < FB_MAX; i++)
        if (fb_slots[i]) seq_printf(m, "%d %s\n", fb_slots[i]->node, fb_slots[i]->fix.id);
    mutex_unlock(&fb_registration_lock);
    return 0;
}

int fbmem_init() {
    int err = class_register(&graphics_class);
    if (err) {
        printk(KERN_ERR "Unable to create fb class; errno = %d\n", err);
        return err;
    }
    // From here on fb_register creates devices, which needs the class to be registered.
    graphics_ready = true;
    if (!proc_create_single("fb", 0, nullptr, proc_fb_show)) {
        class_unregister(&graphics_class);
        return -ENOMEM;
    }
    // Covers minors 0 to 255; fb_info_get turns those from FB_MAX on into -ENODEV when they are
    // opened.
    if (__register_chrdev(FB_MAJOR, 0, 256, "fb", &fb_fops)) {
        printk(KERN_ERR "Unable to get major %d for fb devs\n", FB_MAJOR);
        return -EBUSY;
    }
    fbcon_init_class(&graphics_class);
    return 0;
}
// This level runs before the device initcalls, so drivers that register there find the class
// ready.
subsys_initcall(fbmem_init);

}  // namespace

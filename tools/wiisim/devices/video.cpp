/*
 * Models the video interface: its registers, the timing of its four display interrupts and the
 * picture it shows. A register write may start a chain of scheduled events, one per field, each of
 * which schedules the interrupts due in that field and then the next field. The chain stops by
 * itself when the display is off or no interrupt is enabled, and a later write starts it again.
 * Independently of that timing, scan_out() converts the frame buffer in guest memory to RGB on
 * request, and write_png() stores such a picture.
 */
#include "devices/video.h"

#include <zlib.h>

#include <cstdio>

namespace wiisim {

Video::Video(MachineServices& m) : m_(m) {
    // Registers are kept as 32-bit words, so the halfword at offset 0x00 is the upper half and the
    // one at 0x02 the lower.
    regs_[0x00 / 4] = uint32_t(kInitialVtr) << 16;
    regs_[0x0c / 4] = kInitialVto;
    regs_[0x10 / 4] = kInitialVte;
}

void Video::set_pal(bool pal) { regs_[0] = (regs_[0] & ~0x300u) | (pal ? 0x100u : 0u); }

void Video::set_cable(bool progressive_capable) {
    // Sets the word directly, because write32() masks this half out.
    regs_[0x6c / 4] = (regs_[0x6c / 4] & 0xffff0000u) | (progressive_capable ? 1u : 0u);
}

void Video::write32(uint32_t offset, uint32_t value, uint32_t lanes) {
    unsigned i = offset / 4;
    if (offset == 0x6c) lanes &= 0xffff0000u;  // the cable bit is read only
    if (offset >= 0x30 && offset <= 0x3c) {
        // Status bit 31 is cleared by writing 0; writing 1 leaves it.
        uint32_t keep = regs_[i] & 0x80000000u;
        // A 1 written to bit 31 can only preserve a status, never create one. With the status set,
        // writing 0x10010001 clears it and 0x90010001 leaves it.
        uint32_t v = (value & ~0x80000000u) | ((value & 0x80000000u) ? keep : 0);
        merge_lanes(regs_[i], v, lanes);
    } else {
        merge_lanes(regs_[i], value, lanes);
    }
    if (trace_) {
        char line[64];
        if (lanes == 0xffff0000u)
            std::snprintf(line, sizeof line, "vi: 0x%02x <- 0x%04x", offset, value >> 16);
        else if (lanes == 0x0000ffffu)
            std::snprintf(line, sizeof line, "vi: 0x%02x <- 0x%04x", offset + 2, value & 0xffff);
        else
            std::snprintf(line, sizeof line, "vi: 0x%02x <- 0x%08x", offset, value);
        trace_(line);
    }
    // Bit 1 of the lower half resets the interface: pending statuses go, enable bits stay. It has
    // to come before update_irq() so that the interrupt line drops with them.
    if (offset == 0x00 && (read16(0x02) & 2)) {
        for (unsigned n = 0; n < 4; n++) regs_[0x30 / 4 + n] &= ~0x80000000u;
    }
    update_irq();
    maybe_start();
}

// The line is worked out afresh from all four registers, so acknowledging one interrupt leaves it
// high while another enabled one is pending.
void Video::update_irq() {
    bool level = false;
    for (unsigned n = 0; n < 4; n++) {
        uint32_t v = regs_[0x30 / 4 + n];
        if ((v & 0x80000000u) && (v & 0x10000000u)) level = true;
    }
    irq_.set(level);
}

void Video::maybe_start() {
    // running_ keeps a second chain from starting beside the first, which would count fields and
    // raise interrupts twice.
    if (running_ || !enabled()) return;
    bool any = false;
    for (unsigned n = 0; n < 4; n++) any |= (regs_[0x30 / 4 + n] & 0x10000000u) != 0;
    if (!any) return;
    running_ = true;
    m_.schedule(m_.clock().now(), [this] { field_start(); });
}

void Video::raise(unsigned n) {
    uint32_t& v = regs_[0x30 / 4 + n];
    // Checked again because the guest may have disabled the interrupt or the display since
    // field_start() scheduled this event.
    if (!(v & 0x10000000u) || !enabled()) return;
    v |= 0x80000000u;
    update_irq();
}

void Video::field_start() {
    bool any = false;
    for (unsigned n = 0; n < 4; n++) any |= (regs_[0x30 / 4 + n] & 0x10000000u) != 0;
    if (!enabled() || !any) {
        running_ = false;
        return;
    }
    fields_++;
    uint64_t now = m_.clock().now();
    // In ticks of the core clock: 1/50 second for PAL, otherwise 1001/60000 second, about 59.94
    // fields a second.
    uint64_t field = pal() ? kCoreHz / 50 : kCoreHz * 1001 / 60000;
    double lines = pal() ? 312.5 : 262.5;
    double line = double(field) / lines;
    for (unsigned n = 0; n < 4; n++) {
        uint32_t v = regs_[0x30 / 4 + n];
        if (!(v & 0x10000000u)) continue;
        unsigned l = (v >> 16) & 0x3ff, pos = v & 0x3ff;
        double at = (double(l ? l - 1 : 0) + double(pos) / 858.0) * line;
        if (at >= double(field)) continue;
        m_.schedule(now + uint64_t(at), [this, n] { raise(n); });
    }
    m_.schedule(now + field, [this] { field_start(); });
}

namespace {
uint8_t clamp8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
// With bit 28 set the address is in units of 32 bytes: 0x10000100 means 0x2000.
uint32_t field_address(uint32_t reg) { return (reg & 0x10000000u) ? (reg & 0xffffffu) << 5 : reg & 0xffffffu; }
}  // namespace

Picture Video::scan_out() {
    Picture p;
    // The width is in units of 16 pixels and the stride in units of 32 bytes: 40 in both gives 640
    // pixels and 1280 bytes, exactly one row at two bytes a pixel.
    unsigned w = ((read16(0x48) >> 8) & 0xff) * 16;
    unsigned stride = (read16(0x48) & 0xff) * 32;
    unsigned active = (read16(0x00) >> 4) & 0x3ff;
    bool progressive = read16(0x02) & 4;
    unsigned h = progressive ? active : active * 2;
    // A blank display gives a black picture of the last size shown.
    if (!enabled() || !w || !h) {
        p.width = last_w_;
        p.height = last_h_;
        p.rgb.assign(size_t(p.width) * p.height * 3, 0);
        return p;
    }
    last_w_ = p.width = w;
    last_h_ = p.height = h;
    p.rgb.assign(size_t(w) * h * 3, 0);
    uint32_t top = field_address(regs_[0x1c / 4]), bottom = field_address(regs_[0x24 / 4]);
    for (unsigned y = 0; y < h; y++) {
        // Interlaced rows alternate between the two fields: row 5 is the bottom field's row 2.
        uint32_t base = progressive ? top + y * stride : (y & 1 ? bottom : top) + (y / 2) * stride;
        const uint8_t* src = m_.dma_pointer(base, w * 2);
        // A row that cannot be read stays black, as the picture was zeroed above.
        if (!src) continue;
        uint8_t* out = &p.rgb[size_t(y) * w * 3];
        for (unsigned x = 0; x + 1 < w + 1 && x < w; x += 2) {
            // Four bytes hold two pixels as Y, Cb, Y, Cr, so both share one pair of colour values.
            int d = src[x * 2 + 1] - 128, e = src[x * 2 + 3] - 128;
            for (unsigned k = 0; k < 2 && x + k < w; k++) {
                int c = src[(x + k) * 2] - 16;
                // Fixed point with 8 fraction bits, where 128 rounds. With neutral colour, Y 16
                // gives 0 and Y 235 gives 65390 >> 8, which is 255.
                out[(x + k) * 3] = clamp8((298 * c + 409 * e + 128) >> 8);
                out[(x + k) * 3 + 1] = clamp8((298 * c - 100 * d - 208 * e + 128) >> 8);
                out[(x + k) * 3 + 2] = clamp8((298 * c + 516 * d + 128) >> 8);
            }
        }
    }
    return p;
}

namespace {
void put_be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 3; i >= 0; i--) v.push_back(uint8_t(x >> (8 * i)));
}
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put_be32(out, uint32_t(data.size()));
    // The checksum covers the type and the data, but the length counts the data alone.
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}
}  // namespace

bool write_png(const std::string& path, const Picture& p) {
    std::vector<uint8_t> raw;
    raw.reserve(size_t(p.height) * (p.width * 3 + 1));
    for (unsigned y = 0; y < p.height; y++) {
        // Each row starts with its filter type, 0 for none.
        raw.push_back(0);
        raw.insert(raw.end(), p.rgb.begin() + long(y) * p.width * 3, p.rgb.begin() + long(y + 1) * p.width * 3);
    }
    uLongf zlen = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(zlen);
    // zlen goes in as the room available and comes back as the compressed size, so the buffer is
    // cut to it afterwards.
    if (compress2(z.data(), &zlen, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;
    z.resize(zlen);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, p.width);
    put_be32(ihdr, p.height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose() comes first so that the file is closed even after a failed write; its result counts
    // because buffered bytes may only reach the disk then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace wiisim

// The graphics engine: the processor's write-gather pipe into the FIFO
// ring of the processor interface, the command processor that reads the
// ring, and the pixel engine's finish interrupt (Flipper line 10).
//
// Blocks (16-bit registers inside big-endian words unless said):
//   0x0c000000 command processor: 0x00 status (bits 2 and 3: idle), 0x02
//              control (bit 0 read enable), 0x04 clear, ring base 0x20/0x22,
//              end 0x24/0x26, watermarks 0x28-0x2e, distance 0x30/0x32,
//              write pointer 0x34/0x36, read pointer 0x38/0x3a (low half,
//              then high half)
//   0x0c001000 pixel engine: 0x00-0x08 configuration (kept), 0x0a bit 1
//              finish interrupt enable, bit 3 finish pending (written 1:
//              cleared)
//   0x0c003000 processor interface (0x0c-0x17 here; 0x00-0x07 is the
//              interrupt controller): 0x0c ring base, 0x10 ring end, 0x14
//              write pointer (32-bit)
//   0x0c008000 the FIFO window: every store lands in the gather buffer
//
// The gather buffer sends each 32 bytes as a burst to the ring at the write
// pointer (back to the base after the end); a store of HID0 with bit 0x8
// set sends what is gathered, padded with zeros to 32 bytes.  The command
// processor follows the processor interface's write pointer and, while
// read is enabled, executes the ring at once:
//   0x00 no-op; 0x08 r v: command-processor register; 0x10 (n-1)<<16|a,
//   n words: transform-unit registers a..a+n-1; 0x48 vertex-cache
//   invalidate; 0x61 w: pixel/texture register w >> 24 := w & 0xffffff;
//   0x80 n: n vertices of quads in vertex format 0.
// Anything else is one byte skipped and counted (unknown_opcodes()).
//
// The picture is computed from the register state (see gx.cpp for the
// registers it interprets); the pixel-register write 0x45 with value 2
// (draw done) raises the finish interrupt once the work before it is done.
//
// Drawing the same thing again is cheap: a draw remembers, per frame-buffer
// pixel it wrote, which texel it took (a plan, see gx_plan.cpp; the last
// three differing draws keep theirs), and a later draw with the same
// command, engine state and indirect texture only fetches those texels
// again; when nothing else drew in between, only the
// pixels whose texels lie in 32-byte chunks of the texture that changed are
// written again (none when its bytes are unchanged).  A copy with the
// settings of the last one computes only the rows whose filter taps reach
// frame-buffer rows drawn since, and writes only the rows the destination
// does not hold already.  The engine's timing (the finish interrupt) is the
// same either way.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/device.h"

namespace wiisim {

class Gx {
public:
    static constexpr uint32_t kCpBase = 0x0c000000;
    static constexpr uint32_t kPeBase = 0x0c001000;
    static constexpr uint32_t kPiBase = 0x0c003000;
    static constexpr uint32_t kFifoBase = 0x0c008000;
    static constexpr unsigned kPeFlipperLine = 10;
    static constexpr unsigned kEfbWidth = 640, kEfbHeight = 528;
    static constexpr unsigned kEfbPlane = kEfbWidth * kEfbHeight;

    explicit Gx(MachineServices& m);
    ~Gx();

    Device& cp_device() { return cp_; }
    Device& pe_device() { return pe_; }
    Device& pi_device() { return pi_; }
    Device& fifo_device() { return fifo_; }
    IrqLine& pe_irq() { return pe_irq_; }

    // The processor drained its gather pipe (HID0 bit 0x8).
    void drain();
    // From this virtual time on the pixel engine never signals finish.
    void hang_from(uint64_t cycle) { hang_from_ = cycle; }
    // Feeds bytes as if they had come through the gather pipe and the ring
    // (for host tests of the command formats).
    void feed(const uint8_t* bytes, size_t n);

    uint32_t bp(unsigned reg) const { return bp_[reg & 0xff]; }
    uint32_t xf(unsigned addr) const { return addr < xf_.size() ? xf_[addr] : 0; }
    uint32_t cp_reg(unsigned reg) const { return cpr_[reg & 0xff]; }
    unsigned unknown_opcodes() const { return unknown_; }
    unsigned copies() const { return copies_; }
    // How draws and copies were carried out (for tests and benchmarks).
    struct WorkCounts {
        unsigned drawn = 0;      // by the rasterizer
        unsigned rectangles = 0; // quads of those drawn as rectangles
        uint64_t pixels_rasterized = 0;  // pixels of those the rectangles left to the rasterizer's arithmetic
        unsigned replayed = 0;   // by a plan: texels fetched again
        unsigned unchanged = 0;  // by a plan, the frame buffer already right
        unsigned copied = 0;     // copies to the display buffer computed
        unsigned recopied = 0;   // copies whose result was written again as it was
        unsigned kept = 0;       // copies with nothing to do
        uint64_t pixels_replayed = 0;  // frame-buffer pixels written by plans
        uint64_t rows_copied = 0;      // display-buffer rows computed by copies
    };
    const WorkCounts& work() const { return work_; }
    // Off: every draw is rasterized and every copy computed (the reference
    // the fast paths are tested against).
    void set_fast_paths(bool on) { fast_ = on; }
    // The embedded frame buffer: planes of red, green and blue, each
    // kEfbHeight rows of kEfbWidth bytes.
    const std::vector<uint8_t>& efb() const { return efb_; }
    void set_trace(std::function<void(const std::string&)> t) { trace_ = std::move(t); }

private:
    struct CpRegs : Device {
        Gx& g;
        explicit CpRegs(Gx& gx) : g(gx) {}
        const char* name() const override { return "gx-cp"; }
        uint32_t size() const override { return 0x80; }
        uint32_t read32(uint32_t off) override;
        void write32(uint32_t off, uint32_t v, uint32_t lanes) override;
    };
    struct PeRegs : Device {
        Gx& g;
        explicit PeRegs(Gx& gx) : g(gx) {}
        const char* name() const override { return "gx-pe"; }
        uint32_t size() const override { return 0x100; }
        uint32_t read32(uint32_t off) override;
        void write32(uint32_t off, uint32_t v, uint32_t lanes) override;
    };
    struct PiFifo : Device {
        Gx& g;
        explicit PiFifo(Gx& gx) : g(gx) {}
        const char* name() const override { return "pi-fifo"; }
        uint32_t size() const override { return 0x100; }
        bool decodes(uint32_t off) const override { return off >= 0x0c && off < 0x18; }
        uint32_t read32(uint32_t off) override;
        void write32(uint32_t off, uint32_t v, uint32_t lanes) override;
    };
    struct FifoPort : Device {
        Gx& g;
        explicit FifoPort(Gx& gx) : g(gx) {}
        const char* name() const override { return "gx-fifo"; }
        uint32_t size() const override { return 4; }
        uint32_t read32(uint32_t) override { return 0; }
        void write32(uint32_t off, uint32_t v, uint32_t lanes) override;
    };

    uint16_t cp16(unsigned off) const { return cp_regs_[off / 2]; }
    uint32_t cp32(unsigned off) const { return uint32_t(cp_regs_[off / 2]) | uint32_t(cp_regs_[off / 2 + 1]) << 16; }
    void set_cp32(unsigned off, uint32_t v) {
        cp_regs_[off / 2] = uint16_t(v);
        cp_regs_[off / 2 + 1] = uint16_t(v >> 16);
    }
    void burst(const uint8_t* bytes);
    void run_ring();
    void parse();
    void bp_write(unsigned reg, uint32_t v);
    struct Plan;
    struct CopyMemo;
    struct Setup;
    // The textures, stages and scissor a draw uses, from the registers.
    void load_setup(Setup& su);
    void draw_quads(const uint8_t* data, unsigned count);
    // Draws one triangle; returns the pixels drawn, -1 for a degenerate one
    // (which takes no time).  With `plan`, records each pixel's texel.
    int64_t rasterize(const float (*v)[2 + 4], Plan* plan, const Setup& su);
    // Draws a quad that is a rectangle on the pixel grid whose texture
    // coordinates run along its sides (s with x, t with y) without the
    // per-pixel rasterizer, with the rasterizer's result; returns false
    // (nothing done) for any other quad.  Records into `plan`.
    // With `list` (the draw's only quad) it lists the plan's pixels and
    // texels and leaves the frame buffer to replay().
    bool draw_rectangle(const float (*v)[2 + 4], Plan& plan, const Setup& su, int64_t pixels[2], bool list);
    void account_pixels(int64_t pixels);
    bool plan_fits(const Plan& p, const uint8_t* data, size_t bytes) const;
    void start_plan(Plan& p, const uint8_t* data, size_t bytes);
    void finish_plan(Plan& p);
    void index_plan(Plan& p);
    // Writes the plan's pixels; `painting`: for the draw that just made it
    // (the whole plan, its time already counted).
    void replay(Plan& p, bool painting = false);
    void record_texels(Plan& p);  // starts the plan's texel_of
    void efb_copy(uint32_t cmd);
    // Frame-buffer rows first..last were drawn (since the last copy).
    void mark_rows(unsigned first, unsigned last) {
        if (first <= last && last < kEfbHeight) std::fill(efb_dirty_.begin() + first, efb_dirty_.begin() + last + 1, 1);
    }
    void finish();
    void update_pe_irq();

    MachineServices& m_;
    CpRegs cp_;
    PeRegs pe_;
    PiFifo pi_;
    FifoPort fifo_;
    IrqLine pe_irq_;
    std::array<uint16_t, 0x40> cp_regs_{};
    std::array<uint16_t, 0x80> pe_regs_{};
    uint32_t pi_base_ = 0, pi_end_ = 0, pi_wp_ = 0;
    std::vector<uint8_t> gather_;
    std::vector<uint8_t> pending_;  // ring bytes not yet a whole command
    std::array<uint32_t, 256> bp_{};
    std::array<uint32_t, 256> cpr_{};
    std::vector<uint32_t> xf_;
    std::vector<uint8_t> efb_;  // R, G, B planes of kEfbWidth x kEfbHeight
    std::vector<uint8_t> efb_dirty_;  // per row: drawn since the last copy
    uint64_t busy_until_ = 0;
    uint64_t hang_from_ = UINT64_MAX;
    unsigned unknown_ = 0, copies_ = 0;
    bool fast_ = true;
    uint64_t efb_generation_ = 0;  // counts changes of the frame buffer
    // The plans of the last draws that differed (one a video mode), the
    // latest first.
    static constexpr size_t kPlansKept = 3;
    std::vector<std::unique_ptr<Plan>> plans_;
    std::vector<uint32_t> texel_of_;  // a recording plan's scratch, one entry a pixel
    std::unique_ptr<CopyMemo> copy_memo_;
    WorkCounts work_;
    std::function<void(const std::string&)> trace_;
};

}  // namespace wiisim

// The graphics engine's cost per frame of the video driver's conversion, in
// host milliseconds of processor time (the best of a few runs): the first
// frame after a change of mode, a frame whose whole shadow buffer changed, one
// where a cursor-sized block of it changed, and an unchanged one, in the
// NTSC (640x448) and PAL (640x574, vertically scaled) modes.
//   wiisim_gx_bench [runs]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "devices/gx.h"
#include "fake_services.h"
#include "gx_streams.h"

using namespace wiisim;
using namespace wiisim::gx_streams;

namespace {

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Console {
    FakeServices m;
    std::unique_ptr<Gx> gx;
    std::unique_ptr<Stream> s;
    Mode mode;
    uint32_t seed = 1;
    explicit Console(Mode md) : mode(md) {
        m.ram.assign(2u << 20, 0);
        fill_lut(m.dma_pointer(kLut, 256));
        noise(0, mode.w * mode.h * 2);
        gx = std::make_unique<Gx>(m);
        s = std::make_unique<Stream>(*gx);
        setup(*gx, *s, mode);
    }
    void noise(uint32_t off, uint32_t len) {
        uint8_t* p = m.dma_pointer(kShadow + off, len);
        for (uint32_t i = 0; i < len; i++) p[i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    }
    // A block of 8x16 pixels at (x, y) in the linear shadow, as the text
    // console's cursor changes it.
    void cursor(unsigned x, unsigned y) {
        for (unsigned r = 0; r < 16; r++) noise(((y + r) * mode.w + x) * 2, 16);
    }
    double frame() {
        double t0 = thread_seconds();
        gx_streams::frame(*s, mode);
        double t = thread_seconds() - t0;
        m.clk.advance_to(m.clk.now() + 100'000'000);
        m.clk.run_due();
        return t * 1000;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    for (Mode mode : {Mode{640, 448}, Mode{640, 574}}) {
        double first = 1e9, changed = 1e9, cursor = 1e9, same = 1e9;
        for (int r = 0; r < runs; r++) {
            // A console showing the other mode switches to this one.
            Mode other = mode.tall() ? Mode{640, 448} : Mode{640, 574};
            Console c(other);
            c.frame();
            c.mode = mode;
            mode_setup(*c.s, mode);
            c.noise(0, mode.w * mode.h * 2);
            first = std::min(first, c.frame());
            if (r == 0)
                std::printf("%ux%u: the two modes' first frames: %u of %u draws as rectangles, %llu pixels by the "
                            "rasterizer's arithmetic\n",
                            mode.w, mode.h, c.gx->work().rectangles, c.gx->work().drawn,
                            (unsigned long long)c.gx->work().pixels_rasterized);
            c.noise(0, mode.w * mode.h * 2);
            changed = std::min(changed, c.frame());
            // The first change of a few texels indexes the frame's texels.
            c.cursor(8 * unsigned(r + 3), 16 * unsigned(r + 2));
            c.frame();
            c.cursor(8 * unsigned(r + 4), 16 * unsigned(r + 2));
            cursor = std::min(cursor, c.frame());
            same = std::min(same, c.frame());
        }
        std::printf("%ux%u: first frame after the mode set %.2f ms, whole shadow changed %.2f ms, a cursor's block "
                    "changed %.3f ms, unchanged %.3f ms\n",
                    mode.w, mode.h, first, changed, cursor, same);
    }
    return 0;
}

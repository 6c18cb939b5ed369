#pragma once

#include <functional>

#include "wiisim/cpu.h"

namespace wiisim {

// What the tests can see of, and do to, the stand-in processor.
struct FakeCpuProbe {
    bool external_interrupt = false;
    std::function<void(uint64_t until)> on_run;
};
extern FakeCpuProbe* g_fake_cpu;

}  // namespace wiisim

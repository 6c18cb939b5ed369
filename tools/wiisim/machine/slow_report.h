// The model's slowness report: when virtual time advances slower than a
// set fraction of its usual rate (the run's own rate before) for a set
// host time, one line on the error output says where the guest is (its
// instruction address and back chain), what the code cache did since the
// last report (pages whose decoded code writes threw away, blocks decoded
// and translated again) and which device events are pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "wiisim/clock.h"
#include "wiisim/cpu.h"

namespace wiisim {

struct SlowReportOptions {
    double fraction = 0;      // of the usual rate
    double host_seconds = 0;  // 0: no reports
};

// "0.05/20s": a fraction, then a host time in s or ms.  False on bad text.
bool parse_slow_report(const std::string& text, SlowReportOptions& out);

class SlowReporter {
public:
    using Steady = std::chrono::steady_clock;
    SlowReporter(const SlowReportOptions& options, Cpu& cpu, Clock& clock, std::FILE* out = stderr);

    // Called between slices of the run: reads the host's clock and, at the
    // end of each window, reports when that window was slow.
    void poll() { poll_at(Steady::now()); }
    void poll_at(Steady::time_point host_now);
    // The report as it would be printed now, for a window of `virtual_cycles`
    // in `host_seconds` against a usual rate of `usual` virtual seconds per
    // host second.
    std::string report(uint64_t virtual_cycles, double host_seconds, double usual);
    unsigned reports() const { return reports_; }

private:
    SlowReportOptions options_;
    Cpu& cpu_;
    Clock& clock_;
    std::FILE* out_;
    bool started_ = false;
    Steady::time_point window_host_{};
    uint64_t window_virtual_ = 0;
    double usual_host_ = 0;        // host seconds of the windows before
    uint64_t usual_virtual_ = 0;   // and their virtual cycles
    CodeCacheStats last_{};
    unsigned reports_ = 0;
};

}  // namespace wiisim

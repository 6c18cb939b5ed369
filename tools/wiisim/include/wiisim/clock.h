// Virtual time shared by the processor and the devices.
//
// Time advances only with executed instructions: one instruction is one
// core cycle of the 729 MHz Broadway, and the time base / decrementer tick
// once every 12 cycles (60.75 MHz).  Devices schedule events on this clock;
// the machine's run loop lets the processor execute up to the next event,
// then fires the events that are due.  When the processor waits for an
// interrupt (MSR[POW] with HID0 doze/nap/sleep), time jumps to the next event.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace wiisim {

constexpr uint64_t kCoreHz = 729'000'000;
constexpr uint64_t kTimebaseHz = 60'750'000;
constexpr uint64_t kCyclesPerTick = kCoreHz / kTimebaseHz;  // 12

class Clock {
public:
    using Callback = std::function<void()>;

    // Current time in core cycles since power-on.
    uint64_t now() const { return now_; }
    void advance_to(uint64_t cycle) { if (cycle > now_) now_ = cycle; }

    // Schedules `cb` to run when the clock reaches `cycle` (or at once on the
    // next run_due() when `cycle` is in the past).  Events with equal times
    // run in the order they were scheduled, so runs are deterministic.
    // Returns an id that cancel() takes.  `device` is false for the
    // machine's own housekeeping (host console polling), which never
    // changes what the guest sees by itself.
    uint64_t schedule(uint64_t cycle, Callback cb, bool device = true) {
        uint64_t id = next_id_++;
        queue_.push(Event{cycle, id, device, std::move(cb)});
        if (device) ++device_events_;
        return id;
    }
    void cancel(uint64_t id) { cancelled_.push_back(id); }

    // Cycle of the earliest pending event, or UINT64_MAX when there is none.
    uint64_t next_event() {
        drop_cancelled();
        return queue_.empty() ? UINT64_MAX : queue_.top().cycle;
    }

    // The times of the device events still to come, earliest first.
    std::vector<uint64_t> pending_device_events() {
        drop_cancelled();
        auto copy = queue_;
        std::vector<uint64_t> out;
        for (; !copy.empty(); copy.pop())
            if (copy.top().device && std::find(cancelled_.begin(), cancelled_.end(), copy.top().id) == cancelled_.end())
                out.push_back(copy.top().cycle);
        return out;
    }

    // True while a device event may still come (a cancelled one counts
    // until its time).
    bool device_event_pending() const { return device_events_ > 0; }

    // Runs every event whose time has come.  Callbacks may schedule more.
    void run_due() {
        for (;;) {
            drop_cancelled();
            if (queue_.empty() || queue_.top().cycle > now_) return;
            Event e = queue_.top();
            queue_.pop();
            if (e.device) --device_events_;
            e.cb();
        }
    }

private:
    struct Event {
        uint64_t cycle;
        uint64_t id;
        bool device;
        Callback cb;
        bool operator>(const Event& o) const {
            return cycle != o.cycle ? cycle > o.cycle : id > o.id;
        }
    };
    void drop_cancelled() {
        while (!queue_.empty() && !cancelled_.empty()) {
            bool dropped = false;
            for (size_t i = 0; i < cancelled_.size(); ++i) {
                if (cancelled_[i] == queue_.top().id) {
                    cancelled_[i] = cancelled_.back();
                    cancelled_.pop_back();
                    if (queue_.top().device) --device_events_;
                    queue_.pop();
                    dropped = true;
                    break;
                }
            }
            if (!dropped) return;
        }
    }

    uint64_t now_ = 0;
    uint64_t next_id_ = 0;
    uint64_t device_events_ = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
    std::vector<uint64_t> cancelled_;
};

}  // namespace wiisim

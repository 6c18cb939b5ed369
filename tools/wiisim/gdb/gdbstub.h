// GDB remote-protocol stub, so gdb-multiarch can debug guest code:
//   gdb-multiarch -ex 'set arch powerpc:750' -ex 'target remote :1234' build/target/orvimage
// Registers, memory through the current data translation, software
// breakpoints (Z0) and single step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "wiisim/cpu.h"

namespace wiisim {

// How a resume ended.  Stopped: for the debugger (breakpoint, single step,
// interrupt).  Halted: the model would end the guest (a dead spin with
// interrupts off, an exception storm, a limit); under the debugger it
// stays stopped there, registers and memory readable, with `signal` and
// `reason` in the stop reply.  Ended: the guest itself ended (power-off,
// restart).
struct StopInfo {
    enum Kind { Stopped, Halted, Ended } kind = Stopped;
    int signal = 5;
    std::string reason;
};

class GdbStub {
public:
    // How the stub lets the guest run: `resume(step)` runs the machine until
    // the processor stops (breakpoint, single step done, or an interrupt
    // request from the debugger seen through poll_interrupt()).
    using Resume = std::function<StopInfo(bool step)>;

    GdbStub(Cpu& cpu, Resume resume);
    ~GdbStub();

    // Listens on 127.0.0.1:port and waits for the debugger.  Returns false
    // with a message in `error` when the socket cannot be set up.
    bool listen_and_accept(uint16_t port, std::string& error);

    // Serves the debugger until it detaches, kills, or the machine ends.
    void serve();

    // True when the debugger sent an interrupt (Ctrl-C) while running.
    bool poll_interrupt();

    // Protocol core, separate from the socket for tests: takes one packet
    // body, returns the reply body ("" for an empty reply).  Sets `resumed`
    // when the packet asked the guest to run (the reply is then the stop
    // reply after it stopped).
    std::string handle(const std::string& packet, bool& detach);

    // Console text for the debugger that a stop left (the reason of a
    // halt), sent as an "O" packet before the stop reply; taken once.
    std::string take_console_text();

private:
    std::string read_registers();
    bool write_registers(const std::string& hex);
    std::string read_register(unsigned n);
    bool write_register(unsigned n, const std::string& hex);
    std::string stop_reply() const;

    Cpu& cpu_;
    Resume resume_;
    int listen_fd_ = -1;
    int fd_ = -1;
    bool machine_ended_ = false;
    // A halt is final: later resumes report it again without running.
    bool halted_ = false;
    int halt_signal_ = 5;
    std::string halt_reason_;
    std::string console_text_;
};

// Packet framing helpers, exposed for tests.
std::string gdb_frame(const std::string& body);
uint8_t gdb_checksum(const std::string& body);

}  // namespace wiisim

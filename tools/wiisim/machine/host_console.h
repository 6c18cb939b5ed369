// The host end of the USB Gecko: standard output and input (a terminal in
// raw mode when stdin is one), or one TCP connection on 127.0.0.1.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <termios.h>

#include "devices/usb_gecko.h"

namespace wiisim {

class HostConsole : public GeckoHost {
public:
    // `escape` is the model's prefix key (-1: none): then q (or the key
    // again) stops the model, s asks for the television's picture.
    static std::unique_ptr<HostConsole> open_stdio(int escape);
    // Listens on 127.0.0.1:port and waits for one connection.
    static std::unique_ptr<HostConsole> open_tcp(uint16_t port, int escape);
    ~HostConsole() override;

    // Bytes the guest can read from the start, ahead of anything typed.
    void queue_input(const std::vector<uint8_t>& bytes);
    // Holds the input back a line at a time: each line (the first too) is
    // readable only once `prompt` has appeared in the output since the
    // line before it was read, as a person waits for a prompt.
    void gate_input(const std::string& prompt);

    void put(uint8_t byte) override;
    int peek() override;
    void pop() override;

    // Takes in what the host typed and flushes output.  Returns true when
    // the escape key and q were typed or a stop signal arrived.
    bool poll();
    // True once for each picture asked for with the escape key and s.
    bool take_picture_request();
    // Why poll() said stop: the escape key or a signal ("stopped by signal TERM").
    std::string stop_reason() const;
    bool signalled() const;
    void flush();
    // True when a person may be typing (a terminal or a connection).
    bool interactive() const { return in_fd_ >= 0; }
    // Sleeps up to `ms` milliseconds, less when input arrives.  True when it
    // did not sleep the whole time (input, a signal, or nothing to wait on).
    bool wait_for_input(int ms);

private:
    void take_typed(uint8_t byte);
    HostConsole(int in_fd, int out_fd, int escape) : in_fd_(in_fd), out_fd_(out_fd), escape_(escape) {}

    int in_fd_, out_fd_;
    int escape_;
    int socket_ = -1;
    bool raw_ = false;
    termios saved_{};
    std::string out_;
    std::deque<uint8_t> in_;
    bool escaped_ = false;
    bool prefix_ = false;      // the escape key was typed; a command key follows
    int pictures_wanted_ = 0;
    std::string prompt_;  // the gate of the input lines, empty for none
    std::string tail_;    // the output's last bytes, matched against it
    bool held_ = false;
};

// Installs SIGINT/SIGTERM/SIGHUP handlers that make HostConsole::poll report a stop.
void install_stop_signals();

// How a person types the escape key: "Ctrl-]".
std::string escape_key_name(int escape);

}  // namespace wiisim

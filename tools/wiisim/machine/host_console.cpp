/*
 * Carries bytes between the guest's console port and a terminal or TCP connection, and turns host
 * signals and the escape key into stop requests. poll() reads the host side into in_ by way of
 * take_typed(), and the guest takes bytes from there with peek() and pop(). Guest output goes
 * through put() into out_, which flush() writes out. An optional prompt gate links the two
 * directions: output opens it, and reading a newline closes it again.
 */
#include "machine/host_console.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "machine/elf_image.h"

namespace wiisim {

namespace {
// The handler does nothing but store here, which is allowed at any point of the program. The value
// is not cleared again, so a stop stays in force for each later poll().
volatile sig_atomic_t g_stop_signal = 0;
void on_stop_signal(int sig) { g_stop_signal = sig; }
constexpr size_t kFlushThreshold = 4096;
}  // namespace

void install_stop_signals() {
    // The zeroed flags leave SA_RESTART off, so a signal makes a blocked accept() return with
    // EINTR and open_tcp() can notice it.
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a closed connection then fails in flush() instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
}

// When stdin is not a terminal, in_fd_ stays -1: nothing is read from a pipe or file, and
// interactive() is false.
std::unique_ptr<HostConsole> HostConsole::open_stdio(int escape) {
    std::unique_ptr<HostConsole> c(new HostConsole(-1, STDOUT_FILENO, escape));
    if (isatty(STDIN_FILENO)) {
        c->in_fd_ = STDIN_FILENO;
        if (tcgetattr(STDIN_FILENO, &c->saved_) == 0) {
            termios raw = c->saved_;
            // Raw mode also stops the terminal from turning Ctrl-C into SIGINT, so that key
            // reaches the guest as a byte.
            cfmakeraw(&raw);
            raw.c_oflag |= OPOST;  // keep the host's own output sane
            if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) c->raw_ = true;
        }
    }
    return c;
}

std::unique_ptr<HostConsole> HostConsole::open_tcp(uint16_t port, int escape) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) throw LoadError(std::string("cannot create a socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0) {
        // close() may change errno, so the reason is kept first.
        int e = errno;
        close(ls);
        throw LoadError("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e));
    }
    std::fprintf(stderr, "wiisim: waiting for the Gecko console connection on 127.0.0.1:%u\n", port);
    int fd;
    // An interrupted accept() is tried again unless the interruption was a stop signal.
    do fd = accept(ls, nullptr, nullptr);
    while (fd < 0 && errno == EINTR && !g_stop_signal);
    close(ls);
    if (fd < 0) throw LoadError("no Gecko console connection");
    std::unique_ptr<HostConsole> c(new HostConsole(fd, fd, escape));
    c->socket_ = fd;
    return c;
}

HostConsole::~HostConsole() {
    flush();
    if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    if (socket_ >= 0) close(socket_);
}

void HostConsole::queue_input(const std::vector<uint8_t>& bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }

void HostConsole::gate_input(const std::string& prompt) {
    prompt_ = prompt;
    tail_.clear();
    held_ = !prompt.empty();
}

void HostConsole::put(uint8_t byte) {
    if (held_) {
        tail_.push_back(char(byte));
        // tail_ slides along the output and keeps as many bytes as the prompt has. With prompt "$
        // ", the output "ok$ " leaves "$ " and opens the gate.
        if (tail_.size() > prompt_.size()) tail_.erase(0, tail_.size() - prompt_.size());
        if (tail_ == prompt_) held_ = false;
    }
    out_.push_back(char(byte));
    if (out_.size() >= kFlushThreshold) flush();
}

// -1 means either that nothing is queued or that the gate holds it back.
int HostConsole::peek() { return in_.empty() || held_ ? -1 : in_.front(); }

void HostConsole::pop() {
    if (in_.empty() || held_) return;
    // Reading the newline ends the line and shuts the gate. Clearing tail_ means that a prompt
    // printed earlier cannot open it for the next line.
    if (in_.front() == '\n' && !prompt_.empty()) {
        held_ = true;
        tail_.clear();
    }
    in_.pop_front();
}

void HostConsole::flush() {
    size_t done = 0;
    while (done < out_.size() && out_fd_ >= 0) {
        ssize_t n = write(out_fd_, out_.data() + done, out_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the peer went away: the output is dropped
        done += size_t(n);
    }
    out_.clear();
}

bool HostConsole::wait_for_input(int ms) {
    if (in_fd_ < 0 || ms <= 0) return true;
    pollfd p{in_fd_, POLLIN, 0};
    // An interrupted poll returns -1, which counts as waking early; only a timeout gives 0.
    return ::poll(&p, 1, ms) != 0 || g_stop_signal;
}

bool HostConsole::poll() {
    flush();
    while (in_fd_ >= 0) {
        pollfd p{in_fd_, POLLIN, 0};
        // A hang-up is let through so that read() can report the end of input.
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) break;
        uint8_t buf[256];
        ssize_t n = read(in_fd_, buf, sizeof buf);
        if (n <= 0) {  // end of input; a closed connection takes the output too
            // On stdio the output stays open after the input ends.
            if (in_fd_ == socket_) out_fd_ = -1;
            in_fd_ = -1;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) take_typed(buf[i]);
    }
    return escaped_ || g_stop_signal;
}

// The escape key is a prefix: the key after it is a command of the model,
// never input for the guest.
void HostConsole::take_typed(uint8_t byte) {
    if (!prefix_) {
        if (escape_ >= 0 && byte == escape_) prefix_ = true;
        else in_.push_back(byte);
        return;
    }
    // Whatever follows the prefix uses it up, so an unknown key prints the help and the next key
    // is ordinary input.
    prefix_ = false;
    if (byte == 'q' || byte == 'Q' || int(byte) == escape_) {
        escaped_ = true;
    } else if (byte == 's' || byte == 'S') {
        pictures_wanted_++;
    } else {
        std::string key = escape_key_name(escape_);
        std::fprintf(stderr, "\r\nwiisim: %s then s writes the television's picture, %s then q leaves\r\n",
                     key.c_str(), key.c_str());
    }
}

bool HostConsole::take_picture_request() {
    if (pictures_wanted_ == 0) return false;
    pictures_wanted_--;
    return true;
}

bool HostConsole::signalled() const { return g_stop_signal != 0; }

std::string HostConsole::stop_reason() const {
    switch (g_stop_signal) {
    // A signal takes precedence over the escape key; with neither, the reason is empty.
    case 0: return escaped_ ? "left with the escape key" : "";
    case SIGINT: return "stopped by signal INT";
    case SIGTERM: return "stopped by signal TERM";
    case SIGHUP: return "stopped by signal HUP";
    default: return "stopped by signal " + std::to_string(int(g_stop_signal));
    }
}

std::string escape_key_name(int escape) {
    if (escape == 0x1b) return "Esc";
    // Control codes lie 0x40 below their letters: 0x1d + 0x40 is 0x5d, giving "Ctrl-]". Esc is
    // tested first because it would otherwise come out as "Ctrl-[".
    if (escape >= 0 && escape < 0x20) return std::string("Ctrl-") + char(escape + '@');
    return "";
}

}  // namespace wiisim

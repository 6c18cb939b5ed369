/*
 * Lets gdb inspect and run the guest over one TCP connection. serve() cuts packets out of the byte
 * stream, handle() turns a packet body into a reply body, and gdb_frame() wraps that for sending.
 * A resume packet blocks inside handle() while the resume callback runs the machine, and
 * poll_interrupt() reads the same socket during that time to notice a Ctrl-C. Once the machine has
 * ended or halted, that state is kept, and later resumes repeat the stop reply without running the
 * guest.
 */
#include "gdbstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace wiisim {

namespace {

// gdb's 32-bit PowerPC register numbering: r0-r31, f0-f31, then pc, msr,
// cr, lr, ctr, xer, fpscr.
constexpr unsigned kRegPc = 64, kRegMsr = 65, kRegCr = 66, kRegLr = 67, kRegCtr = 68, kRegXer = 69,
                   kRegFpscr = 70, kRegCount = 71;

const char kHex[] = "0123456789abcdef";

// Appends the low bytes of v as hex, most significant first, so put_be(out, 0x1234, 2) adds
// "1234". This is the guest's own byte order, which gdb expects for register values.
void put_be(std::string& out, uint64_t v, unsigned bytes) {
    for (int i = (int)bytes - 1; i >= 0; --i) {
        uint8_t b = (uint8_t)(v >> (8 * i));
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly 2 * bytes digits at pos and ignores what follows them. On a bad digit v is left
// partly built, so callers use it only after a true result.
bool get_be(const std::string& s, size_t pos, unsigned bytes, uint64_t& v) {
    if (pos + 2 * bytes > s.size()) return false;
    v = 0;
    for (size_t i = 0; i < 2 * bytes; ++i) {
        int h = hexval(s[pos + i]);
        if (h < 0) return false;
        v = v << 4 | (unsigned)h;
    }
    return true;
}

// Takes digits up to the first non-hex character and leaves pos there, so the caller can check the
// separator. With more than eight digits the upper ones are shifted out. No digit at all gives
// false, with pos unmoved and v zero.
bool parse_hex(const std::string& s, size_t& pos, uint32_t& v) {
    size_t start = pos;
    v = 0;
    while (pos < s.size() && hexval(s[pos]) >= 0) v = v << 4 | (unsigned)hexval(s[pos++]);
    return pos > start;
}

// Copies the bit pattern; a cast would convert the number instead.
uint64_t double_bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

const char kTargetXml[] =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
    "<target><architecture>powerpc:750</architecture>"
    "<feature name=\"org.gnu.gdb.power.core\">"
    "<reg name=\"r0\" bitsize=\"32\" regnum=\"0\"/>"
    "%GPRS%"
    "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"64\"/>"
    "<reg name=\"msr\" bitsize=\"32\"/><reg name=\"cr\" bitsize=\"32\"/>"
    "<reg name=\"lr\" bitsize=\"32\" type=\"code_ptr\"/><reg name=\"ctr\" bitsize=\"32\"/>"
    "<reg name=\"xer\" bitsize=\"32\"/></feature>"
    "<feature name=\"org.gnu.gdb.power.fpu\">%FPRS%<reg name=\"fpscr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>"
    "</feature></target>";

// Registers without a regnum take the number after the previous one: r1 to r31 follow r0, and msr
// to xer follow pc as 65 to 69. The order of the elements must therefore match the kReg constants
// and read_register(). The floating-point registers carry explicit numbers from 32 on.
std::string target_xml() {
    std::string xml = kTargetXml, gprs, fprs;
    for (int i = 1; i < 32; ++i) gprs += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\"/>";
    for (int i = 0; i < 32; ++i)
        fprs += "<reg name=\"f" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
                std::to_string(32 + i) + "\"/>";
    xml.replace(xml.find("%GPRS%"), 6, gprs);
    xml.replace(xml.find("%FPRS%"), 6, fprs);
    return xml;
}

}  // namespace

// The sum is taken modulo 256: "OK" is 0x4f + 0x4b = 0x9a, so its frame is "$OK#9a".
uint8_t gdb_checksum(const std::string& body) {
    uint8_t sum = 0;
    for (char c : body) sum = (uint8_t)(sum + (uint8_t)c);
    return sum;
}

std::string gdb_frame(const std::string& body) {
    std::string out = "$";
    for (char c : body) {
        // These characters have a meaning in the framing ('*' marks run-length encoding in
        // replies), so each is sent as '}' and the character with bit 0x20 flipped: '#' (0x23)
        // becomes '}' and 0x03.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            out += (char)(c ^ 0x20);
        } else {
            out += c;
        }
    }
    // The checksum covers the escaped form.
    uint8_t sum = gdb_checksum(out.substr(1));
    out += '#';
    out += kHex[sum >> 4];
    out += kHex[sum & 15];
    return out;
}

GdbStub::GdbStub(Cpu& cpu, Resume resume) : cpu_(cpu), resume_(std::move(resume)) {}

GdbStub::~GdbStub() {
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

// Blocks in accept() until a debugger connects. On failure an opened listening socket stays in
// listen_fd_ for the destructor to close.
bool GdbStub::listen_and_accept(uint16_t port, std::string& error) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) {
        error = std::string("gdb: socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    // Allows binding the port again while connections of an earlier run linger in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, (sockaddr*)&addr, sizeof(addr)) < 0 || listen(listen_fd_, 1) < 0) {
        error = "gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    std::fprintf(stderr, "wiisim: waiting for gdb on 127.0.0.1:%u\n", port);
    fd_ = accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) {
        error = std::string("gdb: accept: ") + strerror(errno);
        return false;
    }
    // Each packet is a small write that gdb waits for: no coalescing delay.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

bool GdbStub::poll_interrupt() {
    if (fd_ < 0) return false;
    // A zero timeout makes this a pure check, so a running machine can call it without stalling.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    // Peeking leaves any other byte in the socket, where it may be the start of a packet that
    // serve() has to read. Just the interrupt byte is consumed.
    if (recv(fd_, &c, 1, MSG_PEEK) == 1 && c == 0x03) {
        recv(fd_, &c, 1, 0);
        return true;
    }
    return false;
}

// Returns 8 hex digits, or 16 for f0 to f31. An unknown number gives an empty string, which the
// 'p' packet turns into an error.
std::string GdbStub::read_register(unsigned n) {
    CpuState& s = cpu_.state();
    std::string out;
    if (n < 32) put_be(out, s.gpr[n], 4);
    else if (n < 64) put_be(out, double_bits(s.fpr[n - 32]), 8);
    else if (n == kRegPc) put_be(out, s.pc, 4);
    else if (n == kRegMsr) put_be(out, s.msr, 4);
    else if (n == kRegCr) put_be(out, s.cr, 4);
    else if (n == kRegLr) put_be(out, s.lr, 4);
    else if (n == kRegCtr) put_be(out, s.ctr, 4);
    else if (n == kRegXer) put_be(out, s.xer, 4);
    else if (n == kRegFpscr) put_be(out, s.fpscr, 4);
    return out;
}

bool GdbStub::write_register(unsigned n, const std::string& hex) {
    CpuState& s = cpu_.state();
    uint64_t v;
    unsigned bytes = (n >= 32 && n < 64) ? 8 : 4;
    // The range check comes first, so the final else below can only mean fpscr.
    if (n >= kRegCount || !get_be(hex, 0, bytes, v)) return false;
    if (n < 32) s.gpr[n] = (uint32_t)v;
    else if (n < 64) std::memcpy(&s.fpr[n - 32], &v, 8);
    else if (n == kRegPc) s.pc = (uint32_t)v;
    else if (n == kRegMsr) s.msr = (uint32_t)v;
    else if (n == kRegCr) s.cr = (uint32_t)v;
    else if (n == kRegLr) s.lr = (uint32_t)v;
    else if (n == kRegCtr) s.ctr = (uint32_t)v;
    else if (n == kRegXer) s.xer = (uint32_t)v;
    else s.fpscr = (uint32_t)v;
    return true;
}

std::string GdbStub::read_registers() {
    std::string out;
    for (unsigned n = 0; n < kRegCount; ++n) out += read_register(n);
    return out;
}

// A full set is 39 registers of 8 digits and 32 of 16, 824 digits in all. Registers are written as
// they are parsed, so those before a bad digit keep their new values.
bool GdbStub::write_registers(const std::string& hex) {
    size_t pos = 0;
    for (unsigned n = 0; n < kRegCount; ++n) {
        unsigned bytes = (n >= 32 && n < 64) ? 8 : 4;
        if (pos + 2 * bytes > hex.size()) return n > 0;  // gdb may send fewer
        if (!write_register(n, hex.substr(pos, 2 * bytes))) return false;
        pos += 2 * bytes;
    }
    return true;
}

// "W00" reports an exit with status 0 and takes precedence over a halt. Signal 5 is the trap
// signal, used for an ordinary debugger stop.
std::string GdbStub::stop_reply() const {
    if (machine_ended_) return "W00";
    if (halted_) {
        char buf[8];
        // The mask keeps the signal to two hex digits, the width the packet has.
        std::snprintf(buf, sizeof buf, "S%02x", halt_signal_ & 0xff);
        return buf;
    }
    return "S05";
}

// Hex without framing, since the body of an "O" packet is hex-encoded text. Clearing the text
// keeps the next packet from sending it again.
std::string GdbStub::take_console_text() {
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char c : console_text_) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    console_text_.clear();
    return hex;
}

// An empty reply tells gdb that a packet is not supported, while "E.." reports a failure of one
// that is.
std::string GdbStub::handle(const std::string& pkt, bool& detach) {
    detach = false;
    if (pkt.empty()) return "";
    size_t pos = 1;
    switch (pkt[0]) {
    case '?':
        return stop_reply();
    case 'g':
        return read_registers();
    case 'G':
        return write_registers(pkt.substr(1)) ? "OK" : "E01";
    case 'p': {
        uint32_t n;
        if (!parse_hex(pkt, pos, n)) return "E01";
        std::string r = read_register(n);
        return r.empty() ? "E01" : r;
    }
    case 'P': {
        uint32_t n;
        if (!parse_hex(pkt, pos, n) || pos >= pkt.size() || pkt[pos] != '=') return "E01";
        return write_register(n, pkt.substr(pos + 1)) ? "OK" : "E01";
    }
    case 'm': {
        uint32_t addr, len;
        // A packet that ends early is caught here too: indexing a std::string at its size yields a
        // null character, which is not the comma.
        if (!parse_hex(pkt, pos, addr) || pkt[pos++] != ',' || !parse_hex(pkt, pos, len)) return "E01";
        // gdb accepts a shorter answer than it asked for. 4096 bytes make 8192 digits, within the
        // packet size announced under qSupported.
        if (len > 4096) len = 4096;
        std::vector<uint8_t> buf(len);
        if (!cpu_.debug_read(addr, buf.data(), len)) return "E14";
        std::string out;
        for (uint8_t b : buf) put_be(out, b, 1);
        return out;
    }
    case 'M': {
        uint32_t addr, len;
        if (!parse_hex(pkt, pos, addr) || pkt[pos++] != ',' || !parse_hex(pkt, pos, len) || pkt[pos++] != ':')
            return "E01";
        std::vector<uint8_t> buf(len);
        for (uint32_t i = 0; i < len; ++i) {
            uint64_t b;
            // Two digits make one byte: the data "abcd" with length 2 gives 0xab, 0xcd. Nothing
            // reaches the guest until the whole payload has been decoded.
            if (!get_be(pkt, pos + 2 * i, 1, b)) return "E01";
            buf[i] = (uint8_t)b;
        }
        return cpu_.debug_write(addr, buf.data(), len) ? "OK" : "E14";
    }
    case 'Z':
    case 'z': {
        // Only software and hardware execution breakpoints.
        if (pkt.size() < 4 || (pkt[1] != '0' && pkt[1] != '1') || pkt[2] != ',') return "";
        pos = 3;
        uint32_t addr;
        if (!parse_hex(pkt, pos, addr)) return "E01";
        // Both breakpoint types end in the same call, and the kind field after the address is not
        // read.
        if (pkt[0] == 'Z') cpu_.add_breakpoint(addr);
        else cpu_.remove_breakpoint(addr);
        return "OK";
    }
    case 'C':
    case 'S':
    case 'c':
    case 's': {
        // "C sig;addr" and "S sig;addr" resume like c and s: a guest has no
        // signals to be given, so the number is dropped.
        if (pkt[0] == 'C' || pkt[0] == 'S') {
            uint32_t sig;
            // The signal has to be consumed before the address is parsed. In "C05;80003100" the pc
            // becomes 0x80003100; in "C05" no digits remain and the pc stays, where otherwise 05
            // would be taken as the address.
            if (!parse_hex(pkt, pos, sig)) return "E01";
            if (pos < pkt.size() && pkt[pos] == ';') pos++;
        }
        uint32_t addr;
        if (parse_hex(pkt, pos, addr)) cpu_.state().pc = addr;
        bool step = pkt[0] == 's' || pkt[0] == 'S';
        cpu_.set_single_step(step);
        if (!machine_ended_ && !halted_) {
            StopInfo why = resume_(step);
            if (why.kind == StopInfo::Ended) machine_ended_ = true;
            if (why.kind == StopInfo::Halted) {
                halted_ = true;
                halt_signal_ = why.signal;
                halt_reason_ = why.reason;
            }
        }
        // Stepping is switched off again after each resume, so it does not outlast the packet that
        // asked for it.
        cpu_.set_single_step(false);
        // Set on each resume of a halted guest, so gdb shows the reason again along with the
        // repeated stop reply.
        if (halted_) console_text_ = "wiisim: the guest cannot go on: " + halt_reason_ + "\n";
        return stop_reply();
    }
    case 'D':
        detach = true;
        return "OK";
    case 'k':
        detach = true;
        return "";
    case 'H':
        // The guest is presented as a single thread, numbered 1 in the replies below, so selecting
        // a thread or asking whether it is alive succeeds for any number.
        return "OK";
    case 'T':
        return "OK";
    case 'q':
        // PacketSize is in hex: 0x4000 is 16384 bytes.
        if (pkt.rfind("qSupported", 0) == 0) return "PacketSize=4000;qXfer:features:read+";
        if (pkt == "qAttached") return "1";
        if (pkt == "qC") return "QC1";
        if (pkt == "qfThreadInfo") return "m1";
        if (pkt == "qsThreadInfo") return "l";
        if (pkt.rfind("qXfer:features:read:target.xml:", 0) == 0) {
            // Index 27 lies inside "target.xml", so the search finds the colon at 30 and the
            // offset starts at 31.
            pos = pkt.find(':', 27) + 1;
            uint32_t off, len;
            if (!parse_hex(pkt, pos, off) || pkt[pos++] != ',' || !parse_hex(pkt, pos, len)) return "E01";
            std::string xml = target_xml();
            // Also keeps substr() from throwing on an offset beyond the end. The prefix "l" marks
            // the last part, "m" says that more follows.
            if (off >= xml.size()) return "l";
            std::string part = xml.substr(off, len);
            return (off + part.size() >= xml.size() ? "l" : "m") + part;
        }
        return "";
    default:
        return "";
    }
}

void GdbStub::serve() {
    std::string buf;
    char chunk[4096];
    for (;;) {
        // Take one packet "$body#xx" off the stream; acknowledge it.
        size_t start = buf.find('$');
        size_t hash = start == std::string::npos ? std::string::npos : buf.find('#', start);
        // Both checksum digits must have arrived. "$g#67" has its '#' at index 2 and is complete
        // at five bytes; with four, the loop goes back to recv().
        if (hash == std::string::npos || hash + 2 >= buf.size()) {
            ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return;
            buf.append(chunk, (size_t)n);
            continue;
        }
        std::string body = buf.substr(start + 1, hash - start - 1);
        // Erasing from the front also discards what came before the '$', such as gdb's "+"
        // acknowledgements. Bytes after the packet stay for the next round.
        buf.erase(0, hash + 3);
        // A resume answers only when the guest stops: acknowledge it at
        // once.  Everything else goes out as one write with its reply.
        bool resume = !body.empty() && (body[0] == 'c' || body[0] == 's' || body[0] == 'C' || body[0] == 'S');
        if (resume) send(fd_, "+", 1, 0);
        bool detach;
        std::string answer = handle(body, detach);
        // Has to follow handle(), which produces the text; it then goes out ahead of the stop
        // reply.
        std::string console = take_console_text();
        std::string reply = (resume ? "" : "+") + (console.empty() ? "" : gdb_frame("O" + console)) + gdb_frame(answer);
        send(fd_, reply.data(), reply.size(), 0);
        if (detach) return;
    }
}

}  // namespace wiisim

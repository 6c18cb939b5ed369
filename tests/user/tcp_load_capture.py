#!/usr/bin/env python3
"""The outside judge of the lossy many-stream load's captures (tcpload-v4-30,
tcpload-v6-80, ...: lo's outgoing frames, cut to 128 bytes): tshark reads
every frame and from its fields, for each of the 36 connections of a
capture:

- the handshake is there and both ends send a FIN (the client's after its
  192 KiB, the server's after its read of them), each acknowledged;
- no new byte is sent past the receiver's window: a data byte beyond the
  highest byte its sender sent before lies within the largest right edge
  (ack + window, the window scaled by the shift of the receiver's SYN) that
  the receiver advertised so far; a retransmission of bytes sent before
  (say, the one-segment probe of a closed window at the first
  unacknowledged byte) sends nothing new;
- the client's stream is 192 KiB: its FIN is at the initial sequence
  + 1 + 196608.

A capture with fewer than 36 connections, or none, fails; so does a
frame tshark cannot read.

  tcp_load_capture.py LOG [NAME...]   NAME: the captures to judge (default: all
                                      "tcpload-" captures in the log)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail, tshark  # noqa: E402

STREAMS = 36
STREAM_BYTES = 192 * 1024
FIELDS = ["frame.number", "ip.src", "ipv6.src", "tcp.srcport", "tcp.dstport", "tcp.flags", "tcp.seq_raw",
          "tcp.ack_raw", "tcp.len", "tcp.window_size_value", "tcp.options.wscale.shift", "_ws.malformed"]
FIN, SYN, RST, ACK = 0x01, 0x02, 0x04, 0x10


def after(a, b):
    """a lies after b in sequence space."""
    return ((a - b) & 0xFFFFFFFF) not in (0,) and ((a - b) & 0xFFFFFFFF) < 0x80000000


def seq_max(a, b):
    return a if after(a, b) or a == b else b


class End:
    """One end of a connection as its frames show it."""

    def __init__(self):
        self.isn = None
        self.shift = 0
        self.syn_shift = None
        self.sent_end = None  # highest sequence sent so far (exclusive)
        self.fin_seq = None
        self.edge = None  # largest right edge this end advertised
        self.acked = None  # highest ack number this end sent


def judge(rows):
    conns = {}
    problems = []
    for r in rows:
        num, src4, src6, sport, dport, flags, seq, ack, length, win, shift, malformed = (r + [""] * 12)[:12]
        if malformed:
            problems.append(f"frame {num}: malformed")
            continue
        if not sport:
            continue
        sport, dport, flags = int(sport), int(dport), int(flags, 16)
        seq, ack, length, win = int(seq), int(ack or 0), int(length or 0), int(win or 0)
        key = (min(sport, dport), max(sport, dport))
        c = conns.setdefault(key, {})
        me = c.setdefault(sport, End())
        peer = c.setdefault(dport, End())
        if flags & RST:
            problems.append(f"frame {num}: a reset from port {sport}")
        if flags & SYN:
            me.isn = seq
            me.syn_shift = int(shift) if shift else None
            me.sent_end = (seq + 1) & 0xFFFFFFFF
            if flags & ACK:  # a SYN's window is never scaled
                me.edge = (ack + win) & 0xFFFFFFFF
                me.acked = ack
            continue
        # The window shift a SYN carries applies once both SYNs carried one.
        scale = me.syn_shift if me.syn_shift is not None and peer.syn_shift is not None else 0
        if flags & ACK:
            right = (ack + (win << scale)) & 0xFFFFFFFF
            me.edge = right if me.edge is None else seq_max(right, me.edge)
            me.acked = ack if me.acked is None else seq_max(ack, me.acked)
        if me.sent_end is None:
            problems.append(f"frame {num}: port {sport} sends before its SYN was seen")
            continue
        end = (seq + length) & 0xFFFFFFFF
        if length and after(end, me.sent_end):
            # New bytes: all of them must lie within the peer's window.
            if peer.edge is None or after(end, peer.edge):
                problems.append(f"frame {num}: port {sport} sends up to {end - me.isn & 0xFFFFFFFF} "
                                f"(relative), past the window edge "
                                f"{(peer.edge - me.isn) & 0xFFFFFFFF if peer.edge is not None else None} "
                                f"port {dport} advertised")
        me.sent_end = seq_max(end, me.sent_end)
        if flags & FIN:
            me.fin_seq = end
            me.sent_end = seq_max((end + 1) & 0xFFFFFFFF, me.sent_end)
    # The connections of the load: the listener's port is the one every
    # connection shares.
    ports = {}
    for key in conns:
        for p in key:
            ports[p] = ports.get(p, 0) + 1
    server = max(ports, key=ports.get) if ports else None
    load = {k: v for k, v in conns.items() if server in k}
    if len(load) != STREAMS:
        problems.append(f"{len(load)} connections to port {server}, not {STREAMS}")
    for key, c in sorted(load.items()):
        client_port = key[0] if key[1] == server else key[1]
        cl, sv = c[client_port], c[server]
        if cl.isn is None or sv.isn is None:
            problems.append(f"connection from port {client_port}: no handshake")
            continue
        if cl.fin_seq is None:
            problems.append(f"connection from port {client_port}: the client sent no FIN")
        elif (cl.fin_seq - cl.isn - 1) & 0xFFFFFFFF != STREAM_BYTES:
            problems.append(f"connection from port {client_port}: the client's FIN after "
                            f"{(cl.fin_seq - cl.isn - 1) & 0xFFFFFFFF} bytes")
        if sv.fin_seq is None:
            problems.append(f"connection from port {client_port}: the server sent no FIN")
        # Each FIN acknowledged by the other end.
        for who, other, what in ((cl, sv, "client"), (sv, cl, "server")):
            if who.fin_seq is not None and (other.acked is None or after((who.fin_seq + 1) & 0xFFFFFFFF, other.acked)):
                problems.append(f"connection from port {client_port}: the {what}'s FIN was not acknowledged")
    return len(load), problems


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    if not shutil.which("tshark"):
        print("tcp_load_capture: no tshark; skipped")
        return 77
    log = argv[1]
    names = argv[2:]
    if not names:
        with open(log, errors="replace") as f:
            names = re.findall(r"(?m)^# PCAP-BEGIN (tcpload-\S+) ", f.read())
    if not names:
        fail("no tcpload capture in the boot log")
    bad = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            raw, _ = cut(log, name)
            path = os.path.join(tmp, name + ".pcap")
            with open(path, "wb") as f:
                f.write(raw)
            # Only the headers are judged: payload cut at 128 bytes, handed
            # to whatever protocol owns an ephemeral port, reads as malformed.
            rows = tshark(path, FIELDS, extra=("-o", "tcp.relative_sequence_numbers:FALSE",
                                               "-d", "tcp.port==1-65535,data"))
            count, problems = judge(rows)
            for p in problems[:40]:
                print(f"tcp_load_capture: {name}: {p}")
            if len(problems) > 40:
                print(f"tcp_load_capture: {name}: {len(problems) - 40} more")
            print(f"tcp_load_capture: {name}: {len(rows)} frames, {count} connections, "
                  f"{'no fault' if not problems else str(len(problems)) + ' faults'}")
            bad += bool(problems)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The outside judge of the window suite's capture on lo (tcpwin-lo, frames
cut to 128 bytes): tshark reads every frame, and from its fields:

- no frame is malformed, and every expert message tshark gives is one of
  the kinds named below (anything else fails);
- every TCP checksum is the partial sum lo leaves to the device: the
  folded pseudo-header sum, which tshark calls a bad checksum where it can
  see the whole segment (explained once, then checked frame by frame);
- a SYN's window is the initial window for the buffer's 65536 bytes in
  whole segments of its MSS, less the 12 time-stamp bytes only when the
  SYN carries a recent time stamp (the connect that took over a
  time-wait record); the SYN carries the time-stamp and window-scale
  options exactly when the case turned them on;
- a zero window is taken: once a sender has seen a zero window (it echoes
  the time stamp or acknowledges a sequence of the receiver's segment, or
  of a later one), it sends no new byte and no ACK beyond the edge the
  receiver advertised since;
- no window update advertises 0: a receiver sends no bare ACK that repeats
  its last ack number with window 0 while the sender sent nothing since;
- a FIN is sequence too: the fin-past connections' data ends at an edge
  the server advertised, and their FIN must wait (no sequence past an edge,
  above); the fin-fits connections' data ends one byte short of one and
  carries the FIN;
- the tiny-buffer connection's receiver takes all the window it offered:
  the client sends its 1096 bytes once, the server's next frame after each
  of its segments acknowledges it, and tshark marks none of the
  connection's frames a retransmission.

What each check caught: a sender that ignored a zero window at the same
sequence sent its ACK of the server's FIN from 1097, past the edge 549
(the tiny-buffer connection); a reader whose reads of a shut window each
sent one more ACK saying 0 repeated "window 0" up to five times in a row
(the stream connections); SYNs said 65483 and 65236 where 65495 and
64400 are right; a receiver that counted the arriving buffer against its
buffer refused the tiny-buffer connection's second segment, sent in the
572 bytes its ACK of the first had offered, and the client sent it again.

  tcp_window_capture.py LOG
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packet_capture import cut, fail  # noqa: E402

BAD_CHECKSUM = r"Bad checksum \[should be 0x[0-9a-f]{4}\]"
# The expert messages a capture of these connections may hold, by the text
# tshark gives them (numbers stripped).
KNOWN = [
    r"Connection establish request \(SYN\): server port \d+",
    r"Connection establish acknowledge \(SYN\+ACK\): server port \d+",
    r"Connection finish \(FIN\)",
    r"Connection reset \(RST\)",
    r"This frame initiates the connection closing",
    r"This frame undergoes the connection closing",
    r"A new tcp session is started with the same ports as an earlier session in this trace",
    r"This frame is a \(suspected\) retransmission",
    r"This frame is a \(suspected\) fast retransmission",
    r"This frame is a \(suspected\) spurious retransmission",
    r"This frame is a \(suspected\) out-of-order segment",
    r"Previous segment\(s\) not captured \(common at capture start\)",
    r"ACKed segment that wasn't captured \(common at capture start\)",
    r"Duplicate ACK \(#\d+\)",
    r"D-SACK Sequence",
    r"TCP window specified by the receiver is now completely full",
    r"TCP Zero Window segment",
    r"TCP window update",
    # The window probe carries send_unacked - 1 and no data: tshark takes
    # it for a keep-alive.
    r"TCP keep-alive segment",
    r"ACK to a TCP keep-alive segment",
    # lo leaves the checksum to the device: judged below as the partial sum.
    BAD_CHECKSUM,
]

FIELDS = ["frame.number", "ip.src", "ipv6.src", "ip.dst", "ipv6.dst", "ip.len", "ipv6.plen", "tcp.srcport",
          "tcp.dstport", "tcp.flags", "tcp.seq_raw", "tcp.ack_raw", "tcp.len", "tcp.window_size_value",
          "tcp.options.mss_val", "tcp.options.wscale.shift", "tcp.options.timestamp.tsval",
          "tcp.options.timestamp.tsecr", "tcp.checksum", "tcp.hdr_len", "tcp.options.sack_perm",
          "tcp.checksum.status", "frame.len", "frame.cap_len"]


def run_tshark(path, args):
    out = subprocess.run(["tshark", "-r", path, "-o", "tcp.check_checksum:TRUE", *args], capture_output=True,
                         text=True, timeout=120)
    if out.returncode != 0:
        fail("tshark failed: " + out.stderr.strip())
    return out.stdout


def frames_of(path):
    args = ["-T", "fields", "-E", "separator=|", "-E", "occurrence=f", "-Y", "tcp"]
    for f in FIELDS:
        args += ["-e", f]
    rows = []
    for line in run_tshark(path, args).splitlines():
        v = dict(zip(FIELDS, line.split("|")))
        num = lambda k, d=0: int(v[k], 0) if v.get(k) else d  # noqa: E731
        r = {"n": int(v["frame.number"]), "v6": bool(v["ipv6.src"]),
             "src": v["ip.src"] or v["ipv6.src"], "dst": v["ip.dst"] or v["ipv6.dst"],
             "sport": num("tcp.srcport"), "dport": num("tcp.dstport"), "flags": num("tcp.flags"),
             "seq": num("tcp.seq_raw"), "ack": num("tcp.ack_raw"), "len": num("tcp.len"),
             "win": num("tcp.window_size_value"), "mss": num("tcp.options.mss_val", None),
             "ws": num("tcp.options.wscale.shift", None), "tsval": num("tcp.options.timestamp.tsval", None),
             "tsecr": num("tcp.options.timestamp.tsecr", None), "csum": num("tcp.checksum"),
             "iplen": num("ipv6.plen") + 40 if v["ipv6.src"] else num("ip.len"), "hdr": num("tcp.hdr_len"),
             "sackok": bool(v["tcp.options.sack_perm"]), "csum_status": num("tcp.checksum.status", None),
             "whole": v["frame.len"] == v["frame.cap_len"]}
        rows.append(r)
    return rows


def expert_lines(path):
    """(severity group, summary, count) of tshark's expert table."""
    text = run_tshark(path, ["-q", "-z", "expert"])
    out = []
    for line in text.splitlines():
        m = re.match(r"\s+(\d+)\s+(\S+)\s+(\S+)\s+(.*\S)\s*$", line)
        if m and m.group(1).isdigit() and m.group(2) != "Frequency":
            out.append((m.group(2), m.group(3), m.group(4).strip(), int(m.group(1))))
    if "Frequency" not in text:
        fail("no expert table from tshark")
    return out


def fold(s):
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s


def addr_bytes(text, v6):
    if v6:
        import socket
        return socket.inet_pton(socket.AF_INET6, text)
    return bytes(int(x) for x in text.split("."))


def partial_sum(r):
    """The pseudo-header sum lo leaves in the checksum field."""
    tcp_len = r["iplen"] - (40 if r["v6"] else 20)
    pseudo = addr_bytes(r["src"], r["v6"]) + addr_bytes(r["dst"], r["v6"])
    s = sum(struct.unpack(">%dH" % (len(pseudo) // 2), pseudo)) + 6 + tcp_len
    return fold(s)


def initial_window(mss, recent_ts):
    step = mss - (12 if recent_ts else 0)
    space = 65536
    return space // step * step if space > step else space


def seq_end(r):
    return (r["seq"] + r["len"] + (1 if r["flags"] & 0x03 else 0)) & 0xFFFFFFFF


def after(a, b):
    return ((a - b) & 0xFFFFFFFF) != 0 and ((a - b) & 0xFFFFFFFF) < 0x80000000


def judge_connection(name, rows, client, server, conn, problems):
    """rows: the frames of one connection in capture order."""
    ends = {client: {}, server: {}}  # per port: its SYN's window scale and the highest byte sent
    for r in rows:
        if r["flags"] & 0x02:
            ends[r["sport"]]["ws"] = r["ws"]
            ends[r["sport"]]["isn"] = r["seq"]
    for p in (client, server):
        if "isn" not in ends[p]:
            problems.append("%s: no SYN from port %d" % (name, p))
            return
    scaled = ends[client]["ws"] is not None and ends[server]["ws"] is not None
    for snd, rcv in ((client, server), (server, client)):
        shift = ends[rcv]["ws"] if scaled else 0
        own_shift = ends[snd]["ws"] if scaled else 0
        sent_high = (ends[snd]["isn"] + 1) & 0xFFFFFFFF
        rcv_frames = []  # (index, frame) of the receiver's segments so far
        seen_upto = -1   # the receiver's frames up to here the sender has surely read
        last_rcv = None
        since_last = 0   # sender frames since the receiver's last one
        for i, r in enumerate(rows):
            if r["sport"] == rcv:
                pure = r["len"] == 0 and not r["flags"] & 0x07
                if (pure and r["win"] == 0 and last_rcv is not None and last_rcv["ack"] == r["ack"] and
                        since_last == 0 and not r["flags"] & 0x02):
                    problems.append("%s: frame %d from %d repeats ack %d with window 0 while %d sent nothing"
                                    % (name, r["n"], rcv, r["ack"], snd))
                last_rcv = r
                since_last = 0
                rcv_frames.append((i, r))
                continue
            if r["sport"] != snd:
                continue
            since_last += 1
            if r["flags"] & 0x06:  # SYN or RST
                sent_high = max(sent_high, seq_end(r), key=lambda x: (x - ends[snd]["isn"]) & 0xFFFFFFFF)
                continue
            # The last of the receiver's frames the sender surely read:
            # the one whose time stamp it echoes, or the last whose
            # sequence it acknowledges.
            for k, (j, q) in enumerate(rcv_frames):
                if k <= seen_upto:
                    continue
                if (r["tsecr"] is not None and q["tsval"] is not None and q["tsval"] == r["tsecr"]) or \
                        (q["len"] or q["flags"] & 0x01) and not after(seq_end(q), r["ack"]):
                    seen_upto = k
            if seen_upto < 0 or not rcv_frames[seen_upto][1]["flags"] & 0x10:
                continue
            # The widest edge the sender may hold: what the receiver
            # advertised from that frame on (a receiver's edge only shrinks
            # by a zero window).
            edge = None
            for j, q in rcv_frames[seen_upto:]:
                if not q["flags"] & 0x10:
                    continue
                e = (q["ack"] + (q["win"] << (0 if q["flags"] & 0x02 else shift))) & 0xFFFFFFFF
                if edge is None or after(e, edge):
                    edge = e
            off = lambda x: (x - ends[snd]["isn"]) & 0xFFFFFFFF  # noqa: E731
            end = seq_end(r)
            new = off(end) > off(sent_high)
            if new and (r["len"] or r["flags"] & 0x01) and after(end, edge):
                problems.append("%s: frame %d from %d sends new sequence up to %d past the edge %d its peer "
                                "advertised" % (name, r["n"], snd, off(end), off(edge)))
            if not r["len"] and not r["flags"] & 0x07 and after(r["seq"], (edge + (1 << own_shift) - 1)
                                                                & 0xFFFFFFFF):
                problems.append("%s: bare ACK frame %d from %d at %d lies past the edge %d" %
                                (name, r["n"], snd, off(r["seq"]), off(edge)))
            if new:
                sent_high = end


def main():
    if len(sys.argv) != 2:
        fail("usage: tcp_window_capture.py LOG")
    if not shutil.which("tshark"):
        fail("tshark is missing (scripts/install-deps installs it)")
    raw, _ = cut(sys.argv[1], "tcpwin-lo")
    with open(sys.argv[1], errors="replace") as f:
        conns = [m.groups() for m in re.finditer(r"# tcpwin-conn (\S+) (\d+) (\d+) (\d) (\d) (\d) (\d) (\d+)",
                                                 f.read())]
    if len(conns) < 10:
        fail("%d connections in the boot log" % len(conns))
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tcpwin.pcap")
        with open(path, "wb") as f:
            f.write(raw)
        if run_tshark(path, ["-Y", "_ws.malformed", "-T", "fields", "-e", "frame.number"]).strip():
            fail("malformed frames")
        rows = frames_of(path)
        again = {int(f) for f in run_tshark(path, ["-Y", "tcp.analysis.retransmission", "-T", "fields", "-e",
                                                   "frame.number"]).split()}
        counts = {}
        for group, proto, summary, n in expert_lines(path):
            kind = next((k for k in KNOWN if re.fullmatch(k, summary)), None)
            if kind is None:
                problems.append("expert message not accounted for: %s/%s %r (%d)" % (group, proto, summary, n))
                continue
            counts[kind] = counts.get(kind, 0) + n
        # lo's checksums: a segment the socket built carries the folded
        # pseudo-header sum for the device to finish (lo never does), so
        # tshark calls it bad wherever it sees the whole segment; a reply
        # made without a socket (SYN-ACK, reset, time-wait ACK) is summed
        # whole and must be right.
        partial = 0
        for r in rows:
            if r["csum"] == partial_sum(r):
                # About one segment in 65536 has a partial sum that is its
                # whole sum too: right either way, and tshark says so.
                partial += r["whole"] and r["csum_status"] != 1
            elif r["csum_status"] != 1:
                problems.append("frame %d: checksum %04x is neither lo's partial sum %04x nor right (status %s)" %
                                (r["n"], r["csum"], partial_sum(r), r["csum_status"]))
        if counts.get(BAD_CHECKSUM, 0) != partial:
            problems.append("tshark calls %d checksums bad, %d whole frames carry lo's partial sum" %
                            (counts.get(BAD_CHECKSUM, 0), partial))
        # Frames by connection; a port of the time-wait case is used twice,
        # so frames go to the latest connection whose SYN was seen.
        by_conn = {}
        for idx, (kind, cp, sp, fam, ts, ws, sack, mss) in enumerate(conns):
            by_conn[idx] = []
        owner = {}
        syns = {}
        for r in rows:
            key = frozenset((r["sport"], r["dport"]))
            if r["flags"] & 0x12 == 0x02:
                cands = [i for i, c in enumerate(conns) if frozenset((int(c[1]), int(c[2]))) == key or
                         (c[0] == "self" and key == frozenset((int(c[1]),)))]
                used = syns.setdefault(key, 0)
                if used < len(cands):
                    owner[key] = cands[used]
                    syns[key] = used + 1
            if key in owner:
                by_conn[owner[key]].append(r)
        for idx, (kind, cp, sp, fam, ts, ws, sack, mss) in enumerate(conns):
            cp, sp, ts, ws, sack, mss = int(cp), int(sp), int(ts), int(ws), int(sack), int(mss)
            name = "%s %d-%d (IPv%s ts %d ws %d sack %d mss %d)" % (kind, cp, sp, fam, ts, ws, sack, mss)
            crows = by_conn[idx]
            syn = [r for r in crows if r["flags"] & 0x12 == 0x02 and r["sport"] == cp]
            if len(syn) != 1:
                problems.append("%s: %d SYNs" % (name, len(syn)))
                continue
            syn = syn[0]
            if (syn["tsval"] is not None) != bool(ts) or (syn["ws"] is not None) != bool(ws) or \
                    syn["sackok"] != bool(sack):
                problems.append("%s: SYN options ts %s ws %s sack %s" % (name, syn["tsval"], syn["ws"],
                                                                        syn["sackok"]))
            want_mss = mss or (65476 if fam == "6" else 65495)
            if syn["mss"] != want_mss:
                problems.append("%s: SYN MSS %s, not %d" % (name, syn["mss"], want_mss))
            want = initial_window(want_mss, kind == "recent")
            if syn["win"] != want:
                problems.append("%s: SYN window %d, not %d" % (name, syn["win"], want))
            if kind != "self":
                judge_connection(name, crows, cp, sp, kind, problems)
            if kind == "tiny":
                if sum(r["len"] for r in crows if r["sport"] == cp) != 1096:
                    problems.append("%s: the client's segments carry %d bytes, not 1096" %
                                    (name, sum(r["len"] for r in crows if r["sport"] == cp)))
                for k, r in enumerate(crows):
                    reply = next((q for q in crows[k + 1:] if q["sport"] == sp), None)
                    if r["sport"] == cp and r["len"] and (reply is None or after(seq_end(r), reply["ack"])):
                        problems.append("%s: the server's next frame does not acknowledge frame %d" %
                                        (name, r["n"]))
                    if r["n"] in again:
                        problems.append("%s: frame %d is sent again" % (name, r["n"]))
            if kind.startswith("fin-"):
                # The buffer that fills the window: its data ends at an edge
                # the server advertised before it left (fin-past), or one
                # byte short of it (fin-fits, whose last data carries the
                # FIN). Past the edge no FIN goes (judged above).
                data = [r for r in crows if r["sport"] == cp and r["len"]]
                syns = {r["sport"]: r for r in crows if r["flags"] & 0x02}
                if not data or len(syns) != 2 or not any(r["sport"] == cp and r["flags"] & 0x01 for r in crows):
                    problems.append("%s: no data or no FIN from the client" % name)
                else:
                    isn = syns[cp]["seq"]
                    shift = syns[sp]["ws"] if syns[cp]["ws"] is not None and syns[sp]["ws"] is not None else 0
                    off = lambda x: (x - isn) & 0xFFFFFFFF  # noqa: E731
                    k_last, last = max(enumerate(crows), key=lambda kr: off(kr[1]["seq"] + kr[1]["len"])
                                       if kr[1]["sport"] == cp and kr[1]["len"] else -1)
                    end = off(last["seq"] + last["len"])
                    edges = {off(q["ack"] + (q["win"] << (0 if q["flags"] & 0x02 else shift)))
                             for q in crows[:k_last] if q["sport"] == sp and q["flags"] & 0x10}
                    gap = 1 if kind == "fin-fits" else 0
                    if end + gap not in edges:
                        problems.append("%s: the data ends at %d, %s no edge the server advertised (%s)" %
                                        (name, end, "one short of" if gap else "at",
                                         ", ".join(str(e) for e in sorted(edges))))
                    if gap and not last["flags"] & 0x01:
                        problems.append("%s: the last data, frame %d, lacks the FIN that fits" % (name, last["n"]))
            if kind.startswith("stream"):
                client_rows = [r for r in crows if r["sport"] == cp]
                server_rows = [r for r in crows if r["sport"] == sp]
                if sum(r["len"] for r in client_rows) < 40 * 1024:
                    problems.append("%s: %d bytes of data" % (name, sum(r["len"] for r in client_rows)))
                if ("urgent" in kind) != any(r["flags"] & 0x20 for r in client_rows):
                    problems.append("%s: urgent flag %s" % (name, "missing" if "urgent" in kind else "unasked"))
                if ("reset" in kind) != any(r["flags"] & 0x04 for r in client_rows):
                    problems.append("%s: reset %s" % (name, "missing" if "reset" in kind else "unasked"))
                fin_at = next((k for k, r in enumerate(crows) if r["sport"] == cp and r["flags"] & 0x01), None)
                if "half" in kind and (fin_at is None or not any(r["len"] for r in crows[fin_at:]
                                                                 if r["sport"] == sp)):
                    problems.append("%s: no answer after the client's FIN" % name)
                if "reset" not in kind and not any(r["flags"] & 0x01 for r in server_rows):
                    problems.append("%s: no FIN from the server" % name)
        for k in (r"TCP Zero Window segment", r"TCP keep-alive segment", r"Connection reset \(RST\)",
                  r"This frame is a \(suspected\) retransmission", r"TCP window update"):
            if not counts.get(k):
                problems.append("tshark finds no %s" % k.replace("\\", ""))
        print("tcp_window_capture: %d frames of %d connections; expert: %s" %
              (len(rows), len(conns), ", ".join("%s %d" % (k.replace("\\", ""), n) for k, n in counts.items())))
    if problems:
        for p in problems[:40]:
            print("tcp_window_capture: " + p)
        fail("%d problems" % len(problems))
    print("tcp_window_capture: ok")


if __name__ == "__main__":
    main()

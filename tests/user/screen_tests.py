#!/usr/bin/env python3
"""The television picture: /test/screen draws known screens at known times on
the boot with the built-in command line, the model saves the pictures in
between (wiisim --screenshot), and the model's keyboard types on the
serial interface.  This judge renders the cells /dev/vcsa gave with the font
the font-get ioctl read back, through RGB565, the copy's vertical filter and
the YCbCr 4:2:2 round trip the model documents, and compares every pixel of
the PNG (within 2 levels); /dev/fb0's hash must equal the RGB565 rendering's.

  screen_tests.py WIISIM BOOTPACK RAMDISK WORKDIR
"""
import os
import re
import struct
import subprocess
import sys
import zlib

SHOTS = {"A": "1400ms", "B": "3200ms", "C": "5150ms", "D": "6100ms"}
PALETTE = [(0x00, 0x00, 0x00), (0xaa, 0x00, 0x00), (0x00, 0xaa, 0x00), (0xaa, 0x55, 0x00),
           (0x00, 0x00, 0xaa), (0xaa, 0x00, 0xaa), (0x00, 0xaa, 0xaa), (0xaa, 0xaa, 0xaa),
           (0x55, 0x55, 0x55), (0xff, 0x55, 0x55), (0x55, 0xff, 0x55), (0xff, 0xff, 0x55),
           (0x55, 0x55, 0xff), (0xff, 0x55, 0xff), (0x55, 0xff, 0xff), (0xff, 0xff, 0xff)]
COLOR_TABLE = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15]
FILTER = [0, 0, 21, 22, 21, 0, 0]
W, H = 640, 448


def keys(at_ms, codes):
    return ["--si", f"4@{at_ms}ms:keys={'/'.join(codes)}"]


def typing():
    """The model's keyboard on port 4: "echo typed" and Enter on the first
    console, Alt-F2, then Shift-Up."""
    opts = ["--si", "4@0s:keyboard"]
    scan = {"e": "14", "c": "12", "h": "17", "o": "1e", " ": "59", "t": "23", "y": "28", "p": "1f", "d": "13",
            "\n": "61"}
    t = 3800
    for ch in "echo typed\n":
        opts += keys(t, [scan[ch]]) + keys(t + 50, [])
        t += 100
    opts += keys(5500, ["57"]) + keys(5550, ["57", "41"]) + keys(5650, [])
    opts += keys(7000, ["54"]) + keys(7050, ["54", "5e"]) + keys(7150, [])
    return opts


def png_pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and ctype == 2, "8-bit RGB expected"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    rows, stride = [], w * 3 + 1
    for y in range(h):
        line = raw[y * stride:(y + 1) * stride]
        assert line[0] == 0, "unfiltered rows expected"
        rows.append(line[1:])
    return w, h, rows


def rgb565(c):
    r, g, b = c
    return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)


def expand(v):
    r, g, b = v >> 11, (v >> 5) & 63, v & 31
    return (r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2)


def render_cells(vcsa, font, cursor_rows=0):
    """RGB565 words of the screen the cells describe (attribute byte first)."""
    rows, cols, cx, cy = vcsa[0], vcsa[1], vcsa[2], vcsa[3]
    cells = vcsa[4:]
    colour = [rgb565(PALETTE[COLOR_TABLE[n]]) for n in range(16)]
    out = [[0] * W for _ in range(H)]
    for r in range(rows):
        for c in range(cols):
            attr, glyph = cells[(r * cols + c) * 2], cells[(r * cols + c) * 2 + 1]
            fg, bg = colour[attr & 15], colour[attr >> 4]
            for gy in range(16):
                bits = font[glyph * 32 + gy]
                if cursor_rows and (r, c) == (cy, cx) and gy >= 16 - cursor_rows:
                    bits ^= 0xff
                line = out[r * 16 + gy]
                for gx in range(8):
                    line[c * 8 + gx] = fg if bits & (0x80 >> gx) else bg
    return out


def fnv(words):
    h = 2166136261
    for line in words:
        for v in line:
            for byte in (v >> 8, v & 255):
                h = ((h ^ byte) * 16777619) & 0xffffffff
    return h


def television(words):
    """What the model shows for RGB565 words: filter, YCbCr 4:2:2, RGB."""
    rgb = [[expand(v) for v in line] for line in words]
    filt = []
    for y in range(H):
        line = []
        for x in range(W):
            px = []
            for ch in range(3):
                s = sum(FILTER[k] * rgb[min(max(y + k - 3, 0), H - 1)][x][ch] for k in range(7))
                px.append(min(255, (s + 32) >> 6))
            line.append(px)
        filt.append(line)
    clamp = lambda v: 0 if v < 0 else 255 if v > 255 else v  # noqa: E731
    out = []
    for line in filt:
        row = []
        for x in range(0, W, 2):
            p0, p1 = line[x], line[x + 1]
            ys = [clamp(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16) for p in (p0, p1)]
            R, G, B = ((p0[i] + p1[i] + 1) >> 1 for i in range(3))
            u = clamp(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128) - 128
            v = clamp(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128) - 128
            for yy in ys:
                c = yy - 16
                row.append((clamp((298 * c + 409 * v + 128) >> 8), clamp((298 * c - 100 * u - 208 * v + 128) >> 8),
                            clamp((298 * c + 516 * u + 128) >> 8)))
        out.append(row)
    return out


def compare(name, path, expected, rows=range(H)):
    w, h, got = png_pixels(path)
    if (w, h) != (W, H):
        print(f"screen {name}: picture is {w}x{h}")
        return 1
    worst, where = 0, None
    for y in rows:
        g, e = got[y], expected[y]
        for x in range(W):
            for ch in range(3):
                d = abs(g[x * 3 + ch] - e[x][ch])
                if d > worst:
                    worst, where = d, (x, y)
    if worst > 2:
        print(f"screen {name}: differs by {worst} at {where}")
        return 1
    print(f"screen {name}: equal within {worst}")
    return 0


def main(argv):
    wiisim, bootpack, ramdisk, work = argv[1:5]
    os.makedirs(work, exist_ok=True)
    shots = {k: os.path.join(work, f"screen-{k}.png") for k in SHOTS}
    opts = []
    for k, t in SHOTS.items():
        opts += ["--screenshot", f"{shots[k]}@{t}"]
    typed = os.path.join(work, "screen-input.txt")
    with open(typed, "w") as f:
        f.write("/test/screen\npoweroff\n")
    proc = subprocess.run([wiisim, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none", "--input", typed,
                           "--input-prompt", "\n# ", "--time-limit", "20s", *opts, *typing(), bootpack],
                          capture_output=True, text=True, errors="replace", timeout=900)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout.replace("\r\n", "\n"))
    with open(os.path.join(work, "screen-boot.log"), "w") as f:
        f.write(out + proc.stderr)
    dumps = dict(re.findall(r"(?m)^# screen: (vcsa-\w|font) ([0-9a-f]+)$", out))
    hashes = dict(re.findall(r"(?m)^# screen: fbhash (\w) ([0-9a-f]{8})$", out))
    failed = 0
    for line in re.findall(r"(?m)^(?:not )?ok \d+ - screen\..*$", out):
        print(line)
        failed += line.startswith("not ok")
    if "# screen: end" not in out or "font" not in dumps:
        print(out[-4000:] + proc.stderr)
        print("screen: the program did not finish")
        return 1
    font = bytes.fromhex(dumps["font"])
    space_empty = all(font[32 * 32 + r] == 0 for r in range(16))
    block_full = all(font[0xdb * 32 + r] == 0xff for r in range(16))
    print(f"screen: font space empty {space_empty}, 0xdb full {block_full}")
    failed += not (space_empty and block_full)
    a = render_cells(bytes.fromhex(dumps["vcsa-A"]), font)
    if hashes.get("A") != f"{fnv(a):08x}":
        print(f"screen A: /dev/fb0 hash {hashes.get('A')} is not the rendering's {fnv(a):08x}")
        failed += 1
    failed += compare("A", shots["A"], television(a))
    # B: the mapped pattern in rows 100-199 (the filter reaches one row
    # beyond, so rows 101-198 are the pattern's alone).
    pattern = [line[:] for line in a]
    for y in range(100, 200):
        pattern[y] = [((x // 20) % 32) << 11 | (y % 64) << 5 | (x % 32) for x in range(W)]
    failed += compare("B", shots["B"], television(pattern), rows=range(101, 199))
    failed += compare("C", shots["C"], television(render_cells(bytes.fromhex(dumps["vcsa-C"]), font, 2)))
    failed += compare("D", shots["D"], television(render_cells(bytes.fromhex(dumps["vcsa-D"]), font)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

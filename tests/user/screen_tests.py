#!/usr/bin/env python3
"""The television picture: /test/screen draws known screens at known times on
the boot with the built-in command line, the model saves the pictures in
between (wiisim --screenshot), and the model's keyboard types on the
serial interface.  This judge renders the cells /dev/vcsa gave with the font
the font-get ioctl read back, through RGB565, the copy's vertical filter and
the YCbCr 4:2:2 round trip the model documents, and compares every pixel of
the PNG (within 2 levels); /dev/fb0's hash must equal the RGB565 rendering's.

  screen_tests.py WIISIM BOOTPACK RAMDISK WORKDIR
  screen_tests.py glyphs WIISIM BOOTPACK RAMDISK WORKDIR
                  the font's repertoire in the picture alone (check_glyphs)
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


# The keys of each phase of "/test/screen keys" (GameCube keyboard scancodes
# held together, one set every 50 ms), from 3 s every 800 ms.
KEYS_START, KEYS_STEP = 3000, 800
KEY_PHASES = [
    [["3a"], [], ["14"], [], ["3a"], [], ["59"], [], ["3a"], [], ["27"], []],  # ' e, ' space, ' x
    [["57"], ["57", "2a"], ["57"], ["57", "2b"], ["57"], ["57", "2c"], ["57"], []],  # Alt 1 2 3
    [["40"], [], ["1e"], [], ["10"], []],  # compose o a
    [["53"], [], ["10"], [], ["53"], [], ["10"], []],  # caps a caps a
    [["41"], [], ["42"], [], ["54"], ["54", "42"], ["54"], []],  # F2, F3, Shift-F3
    [["10"], []],  # a in medium-raw mode
    [["5e"], []],  # up in raw mode
    [["10"], []],  # the keyboard's a with another key code
    [["10"], []],  # a as key code 300 in medium-raw mode
    [["10", "11"], []],  # a braille chord of dots 1 and 2
    [["10"], [], ["11"], []],  # two chords: dot 1, then dot 2
]


def key_script():
    opts = ["--si", "4@0s:keyboard"]
    for i, steps in enumerate(KEY_PHASES):
        for j, held in enumerate(steps):
            opts += keys(KEYS_START + i * KEYS_STEP + 50 * j, held)
    return opts


def check_keys(wiisim, bootpack, ramdisk, work):
    """Typed keys through keymaps, strings, accents, modes and key codes the
    program changed; then the picture of what they gave."""
    shot = os.path.join(work, "keys-K.png")
    end = KEYS_START + len(KEY_PHASES) * KEYS_STEP
    out, _ = run(wiisim, bootpack, ramdisk, work, "keys", "/test/screen keys; poweroff\n",
                 [*key_script(), "--screenshot", f"{shot}@{end + 400}ms"])
    failed = 0
    for line in re.findall(r"(?m)^(?:not )?ok \d+ - screen\..*$|^# screen: \w+ got.*$", out):
        print(line)
        failed += line.startswith("not ok")
    dumps = dict(re.findall(r"(?m)^# screen: (vcsa-K) ([0-9a-f]+)$", out))
    if "# screen: end" not in out or "vcsa-K" not in dumps:
        print(out[-3000:])
        print("screen keys: the program did not finish")
        return 1
    return failed + compare_cursor("K", shot, bytes.fromhex(dumps["vcsa-K"]), FONT[0])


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


def compare_cursor(name, path, vcsa, font):
    """A screen with a blinking cursor: the picture equals the rendering with
    the cursor drawn or with it taken away."""
    for rows in (2, 0):
        with open(os.devnull, "w") as quiet:
            saved, sys.stdout = sys.stdout, quiet
            try:
                bad = compare(name, path, television(render_cells(vcsa, font, rows)))
            finally:
                sys.stdout = saved
        if not bad:
            print(f"screen {name}: equal (cursor {'drawn' if rows else 'away'})")
            return 0
    return compare(name, path, television(render_cells(vcsa, font, 2)))


def run(wiisim, bootpack, ramdisk, work, name, typed_text, opts):
    """One boot with the built-in command line, typing one line at the
    shell's first prompt; the console text and the model's event trace."""
    typed = os.path.join(work, f"{name}-input.txt")
    with open(typed, "w") as f:
        f.write(typed_text)
    proc = subprocess.run([wiisim, "--initrd", ramdisk, "--gecko", "stdio", "--escape", "none", "--input", typed,
                           "--input-prompt", "\n# ", "--time-limit", "20s", *opts, bootpack],
                          capture_output=True, text=True, errors="replace", timeout=900)
    out = re.sub(r"(?m)^\[\s*\d+\.\d{6}\] ", "", proc.stdout.replace("\r\n", "\n"))
    with open(os.path.join(work, f"{name}-boot.log"), "w") as f:
        f.write(out + proc.stderr)
    return out, re.findall(r"(?m)^\[dev\] (.*)$", proc.stderr)


def expect(name, text, patterns):
    missing = [p for p in patterns if not re.search(p, text, re.M)]
    for p in missing:
        print(f"screen {name}: expected /{p}/")
    return 1 if missing else 0


# The encoder's set-up sequence, as the model saw it written.
AVE_SETUP = ["ave: write 0x6a 0x01", "ave: write 0x65 0x01", "ave: write 0x01 0x00", "ave: write 0x00 0x00",
             "ave: write 0x71 0x8e 0x8e", "ave: write 0x02 0x07", "ave: write 0x05 0x00 0x00",
             "ave: write 0x08 0x00 0x00", "ave: write 0x7a 0x00 0x00 0x00 0x00",
             "ave: write 0x40" + " 0x00" * 26, "ave: write 0x0a 0x00", "ave: write 0x03 0x01",
             "ave: write 0x10 " + " ".join(f"0x{b:02x}" for b in [
                 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x20, 0x40, 0x60, 0x80,
                 0xa0, 0xeb, 0x10, 0x00, 0x20, 0x00, 0x40, 0x00, 0x60, 0x00, 0x80, 0x00, 0xa0, 0x00, 0xeb, 0x00]),
             "ave: write 0x04 0x01", "ave: write 0x6e 0x00"]


def check_ntsc_trace(out, trace):
    """The boot's messages, the video interface's last values and the
    encoder's set-up in the model's trace."""
    failed = expect("NTSC boot", out, [
        r"^gcn-vifb: Nintendo GameCube/Wii Video Interface \(VI\) driver - version 2\.5t$",
        r"could not get video format from AVE: -19$", r"format picked is: 0 \(source: AVE\)$",
        r"^gcn-vifb: fb0: gcn-vifb frame buffer device \(GX indirect RGB565\)$",
        r"^Console: switching to colour frame buffer device 80x28$"])
    last = {}
    for line in trace:
        m = re.match(r"vi: (0x[0-9a-f]{2}) <- (0x[0-9a-f]+)$", line)
        if m:
            last[m.group(1)] = m.group(2)
    for reg, want in [("0x00", "0x0e06"), ("0x48", "0x2850"), ("0x34", "0x90e901ae"), ("0x30", "0x90010001")]:
        if f"vi: {reg} <- {want}" not in trace:
            print(f"screen NTSC trace: VI {reg} was never {want}")
            failed += 1
    # The top field starts at the display buffer (top border 18 is even), the
    # bottom field one line later.
    top, bottom = int(last.get("0x1c", "0"), 16), int(last.get("0x24", "0"), 16)
    if (bottom & 0xffffff) - (top & 0xffffff) != 1280 >> 5:
        print(f"screen NTSC trace: fields at {top:#x} and {bottom:#x}")
        failed += 1
    writes = [l for l in trace if l.startswith("ave: write")]
    pos = 0
    for want in AVE_SETUP:
        if want not in writes[pos:]:
            print(f"screen NTSC trace: the encoder did not get '{want[:60]}' in order")
            failed += 1
            break
        pos = writes.index(want, pos) + 1
    if not any(l == "gx: viewport 320.0 -224.0 16777215.0 662.0 566.0 16777215.0" for l in trace):
        print("screen NTSC trace: no 640x448 viewport")
        failed += 1
    return failed


def check_pal(wiisim, bootpack, ramdisk, work):
    """A PAL television (DCR format 1): the 576-line mode, its copy and viewport."""
    out, trace = run(wiisim, bootpack, ramdisk, work, "pal", "poweroff\n", ["--tv", "pal", "--trace", "events"])
    failed = expect("PAL boot", out, [r"format picked is: 1 \(source: forced\)$", r"PAL 576iforced$",
                                      r"^Console: switching to colour frame buffer device 80x35$"])
    if "gx: copy 0x004402" not in trace:
        print("screen PAL trace: the copy does not scale (0x400)")
        failed += 1
    if not any(re.match(r"gx: viewport 320\.0 -287\.0 \S+ 662\.0 629\.0 ", l) for l in trace):
        print("screen PAL trace: the viewport is not the 574-line one")
        failed += 1
    return failed


def check_gx_hang(wiisim, bootpack, ramdisk, work):
    """The engine stops answering: GX is disabled and mode changes fail."""
    out, _ = run(wiisim, bootpack, ramdisk, work, "gxhang", "sleep 2; /test/screen gxhang; poweroff\n",
                 ["--gx-hang", "1s"])
    return expect("GX time-out", out, [r"PE (render|copy) timeout: PI=", r"disabling GX submissions after completion failure$",
                                       r"^ok 1 - screen\.mode_change_after_the_engine_failed_gives_eio$"])


FBCOPY_SHOT_MS = 3000


def fbcopy_pattern():
    """The RGB565 words /test/screen fbcopy writes into rows 100-199."""
    words = [[0] * W for _ in range(H)]
    for y in range(100, 200):
        words[y] = [((x * 3 + y) % 32) << 11 | ((x ^ y) % 64) << 5 | ((x + 2 * y) % 32) for x in range(W)]
    return words


def check_fbcopy(wiisim, bootpack, ramdisk, work):
    """/dev/fb0 through read and write as root: the whole-page dd that
    once stopped the kernel, 4 KiB copies at every alignment and from
    buffers before an unmapped page, then the picture of a pattern written
    in 4 KiB pieces (rows 101-198 depend on rows 100-199 alone)."""
    shot = os.path.join(work, "fbcopy-F.png")
    out, _ = run(wiisim, bootpack, ramdisk, work, "fbcopy",
                 "dd if=/dev/zero of=/dev/fb0 bs=4096 count=1; /test/screen fbcopy; poweroff\n",
                 ["--screenshot", f"{shot}@{FBCOPY_SHOT_MS}ms"])
    failed = expect("fbcopy", out, [r"^1\+0 records in\n1\+0 records out\n4096 bytes copied$",
                                    r"^# screen: end, 0 of \d+ failed$"])
    for line in re.findall(r"(?m)^(?:not )?ok \d+ - screen\..*$|^# screen: fbcopy .*$", out):
        print(line)
    for bad in ("kernel BUG", "Oops", "WARNING:", "dcbz on uncached"):
        if bad in out:
            print(f"screen fbcopy: the console shows '{bad}'")
            failed += 1
    drawn = re.search(r"(?m)^# screen: fbcopy drawn (\d+) ms$", out)
    if not drawn or int(drawn.group(1)) >= FBCOPY_SHOT_MS:
        print("screen fbcopy: the pattern was not drawn before the picture was taken")
        return failed + 1
    if not os.path.exists(shot):
        print("screen fbcopy: no picture")
        return failed + 1
    return failed + compare("F", shot, television(fbcopy_pattern()), rows=range(101, 199))


GLYPHS_SHOT_MS = 3000
# Code page 437 leaves these three blank; every other glyph has ink.
BLANK_GLYPHS = {0x00, 0x20, 0xff}
# Lowercase letters with an accent above (or the cedilla below) and their
# base letters: below the accent (above the cedilla) the two cells match,
# from the x-height's second row (the filter carries the row above into
# it) down, or down to the row above the cedilla's.  The i's dot is above
# that too, so í matches i there.
ACCENTED_LOWER = [(0x82, "e"), (0x81, "u"), (0xa4, "n"), (0x85, "a"), (0x94, "o"), (0x93, "o"), (0xa1, "i")]
CEDILLA_LOWER = [(0x87, "c")]
# "café ß à ± °" on row 20 from column 8: the cells and the glyph each
# character's Latin-1 code maps to in code page 437.
LATIN1_ROW = [(8, ord("c")), (9, ord("a")), (10, ord("f")), (11, 0x82), (13, 0xe1), (15, 0x85), (17, 0xf1),
              (19, 0xf8)]


def cell_ink(rows, col, row, height):
    """The ink of one 8-pixel-wide cell of the picture: a bit per pixel
    brighter than the background, a row at a time."""
    out = []
    for y in range(row * height, row * height + height):
        line = rows[y]
        out.append(sum(1 << (7 - x) for x in range(8) if max(line[(col * 8 + x) * 3:(col * 8 + x) * 3 + 3]) > 48))
    return out


def glyph_cell(g):
    return 8 + 2 * (g % 32), 2 * (g // 32)


def check_glyphs(wiisim, bootpack, ramdisk, work, font=None, height=16):
    """Every glyph of the font on the screen (/test/screen glyphs FONT): the
    picture's cell of each has ink unless code page 437 leaves it blank;
    accented lowercase letters show their base letter's shape below the
    accent and something above it; the Latin-1 text typed through the
    Unicode map shows the same cells as those glyphs, not blank."""
    name = f"glyphs{height}"
    shot = os.path.join(work, f"{name}.png")
    out, _ = run(wiisim, bootpack, ramdisk, work, name, f"/test/screen glyphs {font or ''}; poweroff\n",
                 ["--screenshot", f"{shot}@{GLYPHS_SHOT_MS}ms"])
    failed = expect(name, out, [r"^# screen: end, 0 of \d+ failed$"])
    drawn = re.search(r"(?m)^# screen: glyphs drawn (\d+) ms$", out)
    if not drawn or int(drawn.group(1)) >= GLYPHS_SHOT_MS or not os.path.exists(shot):
        print(f"screen {name}: the grid was not drawn before the picture was taken")
        return failed + 1
    w, h, rows = png_pixels(shot)
    if (w, h) != (W, H):
        print(f"screen {name}: a {w}x{h} picture")
        return failed + 1
    ink = {g: cell_ink(rows, *glyph_cell(g), height) for g in range(256)}
    body, cedilla = (4, 13) if height == 16 else (3, 6)
    wrong = [g for g in range(256) if any(ink[g]) == (g in BLANK_GLYPHS)]
    for g in wrong:
        print(f"screen {name}: glyph 0x{g:02x} is {'drawn' if any(ink[g]) else 'blank'}")
    failed += len(wrong)
    for accented_glyph, base in ACCENTED_LOWER:
        top = ink[accented_glyph][:body - 1]
        if ink[accented_glyph][body:] != ink[ord(base)][body:] or not any(top) or top == ink[ord(base)][:body - 1]:
            print(f"screen {name}: 0x{accented_glyph:02x} is not its base letter with an accent above")
            failed += 1
    for accented_glyph, base in CEDILLA_LOWER:
        if ink[accented_glyph][:cedilla] != ink[ord(base)][:cedilla] or not any(ink[accented_glyph][cedilla + 1:]):
            print(f"screen {name}: 0x{accented_glyph:02x} is not its base letter with a cedilla below")
            failed += 1
    for col, g in LATIN1_ROW:
        if cell_ink(rows, col, 20, height) != ink[g] or not any(ink[g]):
            print(f"screen {name}: the Latin-1 text's cell {col} does not show glyph 0x{g:02x}")
            failed += 1
    print(f"screen {name}: {256 - len(wrong)} of 256 cells as the repertoire has them")
    return failed


class Rng:
    """The guest's xorshift32 (userland/tests/helpers/screen.cpp)."""

    def __init__(self, state):
        self.s = state & 0xffffffff

    def __call__(self, n):
        s = self.s
        s ^= (s << 13) & 0xffffffff
        s ^= s >> 17
        s ^= (s << 5) & 0xffffffff
        self.s = s
        return s % n


def gen_stream(rnd, tokens, full):
    out = bytearray()
    for _ in range(tokens):
        kind = rnd(16 if full else 9)
        if kind in (0, 1):
            for _ in range(1 + rnd(12)):
                out.append(33 + rnd(94))
        elif kind == 2:
            out += b"\r\n" if rnd(2) else b"\n"
        elif kind == 3:
            out += b"\b" if rnd(2) else b"\t"
        elif kind == 4:
            cnt = rnd(6)
            out += b"\033[%d%c" % (cnt, b"ABCD"[rnd(4)])
        elif kind == 5:
            row = rnd(32)
            out += b"\033[%d;%dH" % (row, rnd(90))
        elif kind == 6:
            mode = rnd(3)
            out += b"\033[%d%c" % (mode, ord("J") if rnd(2) else ord("K"))
        elif kind == 7:
            sgr = [0, 39, 49, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 45, 46, 47]
            out += b"\033[%dm" % sgr[rnd(19)]
        elif kind == 8:
            out += b" "
        elif kind == 9:
            out += [b"\xe2\x82\xac", b"\xc3\xa9", b"\xe2\x94\x80", b"\xe2\x96\x88", b"\xc0\x80"][rnd(5)]
        elif kind == 10:
            t = 1 + rnd(20)
            bot = t + 1 + rnd(8)
            out += b"\033[%d;%dr" % (t, bot)
        elif kind == 11:
            cnt = rnd(4)
            out += b"\033[%d%c" % (cnt, b"LM@PX"[rnd(5)])
        elif kind == 12:
            out += b"\033[%dm" % [1, 2, 4, 5, 7, 22, 24, 27][rnd(8)]
        elif kind == 13:
            if rnd(2):
                out += b"\033[38;5;%dm" % rnd(256)
            else:
                r = rnd(256)
                g = rnd(256)
                out += b"\033[48;2;%d;%d;%dm" % (r, g, rnd(256))
        elif kind == 14:
            if rnd(3) == 0:
                out += b"\0337"
            else:
                out += b"\0338" if rnd(2) else b"\033M"
        else:
            out += b"\033[?7l" if rnd(2) else b"\033[?7h"
    return bytes(out)


def terminal_model(data, rows=28, cols=80):
    """Cells (attribute << 8 | character) after the subset of the terminal
    language the stream's third console gets: text, CR LF BS HT, cursor
    moves, erasing and SGR colours, autowrap on, tab stops every 8."""
    colour = 0x07
    blank = lambda: colour << 8 | 0x20  # noqa: E731
    cells = [[0x0720] * cols for _ in range(rows)]
    x = y = 0
    wrap = False
    i = 0

    def erase(cells_range):
        for (r, c) in cells_range:
            cells[r][c] = blank()

    while i < len(data):
        b = data[i]
        i += 1
        if b == 0x1b and i < len(data) and data[i] == ord("["):
            j = i + 1
            while data[j] in b"0123456789;":
                j += 1
            params = [int(p) if p else 0 for p in data[i + 1:j].decode().split(";")]
            final = chr(data[j])
            i = j + 1
            n = params[0] or 1
            if final in "ABCDHJK":
                wrap = False
            if final == "A":
                y = max(0, y - n)
            elif final == "B":
                y = min(rows - 1, y + n)
            elif final == "C":
                x = min(cols - 1, x + n)
            elif final == "D":
                x = max(0, x - n)
            elif final == "H":
                r = params[0] - 1 if params[0] else 0
                c = (params[1] - 1 if len(params) > 1 and params[1] else 0)
                y, x = min(r, rows - 1), min(c, cols - 1)
            elif final == "J":
                m = params[0]
                if m == 0:
                    erase([(r, c) for r in range(rows) for c in range(cols) if (r, c) >= (y, x)])
                elif m == 1:
                    erase([(r, c) for r in range(rows) for c in range(cols) if (r, c) <= (y, x)])
                elif m == 2:
                    erase([(r, c) for r in range(rows) for c in range(cols)])
            elif final == "K":
                m = params[0]
                span = range(x, cols) if m == 0 else range(0, x + 1) if m == 1 else range(cols) if m == 2 else []
                erase([(y, c) for c in span])
            elif final == "m":
                for p in params:
                    if p == 0:
                        colour = 0x07
                    elif 30 <= p <= 37:
                        colour = (colour & 0xf0) | COLOR_TABLE[p - 30]
                    elif 40 <= p <= 47:
                        colour = (colour & 0x0f) | COLOR_TABLE[p - 40] << 4
                    elif p == 39:
                        colour = (colour & 0xf0) | 0x07
                    elif p == 49:
                        colour = colour & 0x0f
            continue
        if b == 0x0a:
            if y == rows - 1:
                cells.pop(0)
                cells.append([blank()] * cols)
            else:
                y += 1
            wrap = False
        elif b == 0x0d:
            x, wrap = 0, False
        elif b == 0x08:
            if x > 0:
                x, wrap = x - 1, False
        elif b == 0x09:
            x = min(cols - 1, (x // 8 + 1) * 8)
        else:
            if wrap:
                x, wrap = 0, False
                if y == rows - 1:
                    cells.pop(0)
                    cells.append([blank()] * cols)
                else:
                    y += 1
            cells[y][x] = colour << 8 | b
            if x == cols - 1:
                wrap = True
            else:
                x += 1
    return cells


def check_stream(wiisim, bootpack, ramdisk, work, seed):
    """Seeded streams on consoles 5-7: each picture equals the rendering of
    its cells, and the third console's cells (the subset) equal the model's."""
    shots = {k: os.path.join(work, f"stream{seed}-{k}.png") for k in (5, 6, 7)}
    opts = []
    for i, k in enumerate((5, 6, 7)):
        opts += ["--screenshot", f"{shots[k]}@{2800 + 1000 * i}ms"]
    out, _ = run(wiisim, bootpack, ramdisk, work, f"stream{seed}", f"/test/screen stream {seed}; poweroff\n", opts)
    dumps = dict(re.findall(r"(?m)^# screen: (vcsa-S\d|font) ([0-9a-f]+)$", out))
    failed = 0
    if "# screen: end, 0 of" not in out or len(dumps) < 3:
        print(out[-3000:])
        print(f"screen stream {seed}: the program did not finish")
        return 1
    font = FONT[0]
    for k in (5, 6, 7):
        vcsa = bytes.fromhex(dumps[f"vcsa-S{k}"])
        failed += compare(f"stream {seed} console {k}", shots[k], television(render_cells(vcsa, font)))
    rng = Rng((seed * 2654435761 + 3) & 0xffffffff)
    model = terminal_model(gen_stream(rng, 600, False))
    vcsa = bytes.fromhex(dumps["vcsa-S7"])
    got = [[vcsa[4 + (r * 80 + c) * 2] << 8 | vcsa[5 + (r * 80 + c) * 2] for c in range(80)] for r in range(28)]
    bad = [(r, c) for r in range(28) for c in range(80) if got[r][c] != model[r][c]]
    if bad:
        r, c = bad[0]
        print(f"screen stream {seed}: console 7 differs from the model at row {r} column {c}: "
              f"{got[r][c]:#06x} against {model[r][c]:#06x} ({len(bad)} cells)")
        failed += 1
    else:
        print(f"screen stream {seed}: console 7 equals the terminal model")
    return failed


FONT = [None]


def main(argv):
    if len(argv) > 1 and argv[1] == "glyphs":
        os.makedirs(argv[5], exist_ok=True)
        failed = check_glyphs(*argv[2:6])
        return 1 if failed + check_glyphs(*argv[2:6], font="VGA8x8", height=8) else 0
    wiisim, bootpack, ramdisk, work = argv[1:5]
    os.makedirs(work, exist_ok=True)
    shots = {k: os.path.join(work, f"screen-{k}.png") for k in SHOTS}
    opts = []
    for k, t in SHOTS.items():
        opts += ["--screenshot", f"{shots[k]}@{t}"]
    out, trace = run(wiisim, bootpack, ramdisk, work, "screen", "/test/screen; poweroff\n",
                     [*opts, *typing(), "--trace", "events"])
    failed = check_ntsc_trace(out, trace)
    failed += check_pal(wiisim, bootpack, ramdisk, work)
    failed += check_gx_hang(wiisim, bootpack, ramdisk, work)
    failed += check_fbcopy(wiisim, bootpack, ramdisk, work)
    dumps = dict(re.findall(r"(?m)^# screen: (vcsa-\w|font) ([0-9a-f]+)$", out))
    hashes = dict(re.findall(r"(?m)^# screen: fbhash (\w) ([0-9a-f]{8})$", out))
    for line in re.findall(r"(?m)^(?:not )?ok \d+ - screen\..*$", out):
        print(line)
        failed += line.startswith("not ok")
    if "# screen: end" not in out or "font" not in dumps:
        print(out[-4000:] + proc.stderr)
        print("screen: the program did not finish")
        return 1
    font = bytes.fromhex(dumps["font"])
    FONT[0] = font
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
    failed += compare_cursor("C", shots["C"], bytes.fromhex(dumps["vcsa-C"]), font)
    failed += compare("D", shots["D"], television(render_cells(bytes.fromhex(dumps["vcsa-D"]), font)))
    for seed in (1, 2):
        failed += check_stream(wiisim, bootpack, ramdisk, work, seed)
    failed += check_keys(wiisim, bootpack, ramdisk, work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

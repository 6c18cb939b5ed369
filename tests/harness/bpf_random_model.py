#!/usr/bin/env python3
"""Seeded random BPF programs and an independent model of the instruction set.

The kernel's ktest (kernel/bpf/bpf_random_ktest.cpp) builds the same programs
from the same generator; this script runs each through a reference model
written from the instruction-set definition (RFC 9669, on a big-endian
machine) and writes, per program, a hash of its instructions (so a drift
between the two generators shows as such) and the R0 the model gives.

Usage: bpf_random_model.py COUNT OUTPUT.h
"""

import sys

M32 = (1 << 32) - 1
M64 = (1 << 64) - 1
STACK = 64  # bytes of frame every program uses

VALUES64 = [0, 1, M64, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF, 0x8000000000000000,
            0x7FFFFFFFFFFFFFFF, 0x100000000, 0xFFFFFFFF80000000]
VALUES32 = [0, 1, -1, -0x80000000, 0x7FFFFFFF, 0x7FFF, -0x8000, 0xFF]
ALU_OPS = [0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0]
JMP_OPS = [0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xA0, 0xB0, 0xC0, 0xD0]
SIZES = [(0x00, 4), (0x08, 2), (0x10, 1), (0x18, 8)]
ATOMIC_OPS = [0x00, 0x01, 0x40, 0x41, 0x50, 0x51, 0xA0, 0xA1, 0xE1, 0xF1]
EPILOGUE = 26


class Rng:
    """xorshift64; the ktest's generator is the same, step for step."""

    def __init__(self, index):
        x = ((0x9E3779B97F4A7C15 * (index + 1)) ^ 0xD1B54A32D192ED03) & M64
        self.x = x or 1

    def next(self):
        x = self.x
        x ^= (x << 13) & M64
        x ^= x >> 7
        x ^= (x << 17) & M64
        self.x = x
        return x

    def below(self, n):
        return self.next() % n

    def value64(self):
        k = self.below(8)
        if k == 1:
            return self.below(16)
        if k == 2:
            return (-self.below(16)) & M64
        if k == 3:
            return VALUES64[self.below(len(VALUES64))]
        return self.next()

    def imm32(self):
        k = self.below(6)
        if k == 0:
            return self.below(32)
        if k == 1:
            return -self.below(32)
        if k == 2:
            return VALUES32[self.below(len(VALUES32))]
        v = self.next() & M32
        return v - (1 << 32) if v & 0x80000000 else v


def insn(code, dst=0, src=0, off=0, imm=0):
    return [code, dst, src, off, imm]


def generate(index):
    """(arguments r1..r5, instruction list) of program `index`."""
    r = Rng(index)
    body = 8 + r.below(25)
    args = [r.value64() for _ in range(5)]
    code = [insn(0x7A, 10, 0, -8 * (j + 1), r.imm32()) for j in range(STACK // 8)]
    units = []    # each: (instructions, target unit or None, offset in imm?)
    for i in range(body):
        kind = r.below(100)
        target, in_imm = None, False
        if kind < 30:
            alu64 = r.below(2)
            op = ALU_OPS[r.below(len(ALU_OPS))]
            x = 0 if op == 0x80 else r.below(2)
            off = 0
            if op in (0x30, 0x90):
                off = r.below(2)
            elif op == 0xB0 and x:
                off = [0, 8, 16, 32][r.below(4 if alu64 else 3)]
            d = r.below(10)
            s = r.below(10) if x else 0
            if x:
                imm = 0
            elif op in (0x60, 0x70, 0xC0):
                imm = r.below(70)
            else:
                imm = r.imm32()
            ins = [insn((0x07 if alu64 else 0x04) | op | (0x08 if x else 0), d, s, off, imm)]
        elif kind < 35:
            c = [0xD4, 0xDC, 0xD7][r.below(3)]
            ins = [insn(c, r.below(10), 0, 0, [16, 32, 64][r.below(3)])]
        elif kind < 40:
            d = r.below(10)
            lo, hi = r.imm32(), r.imm32()
            ins = [insn(0x18, d, 0, 0, lo), insn(0x00, 0, 0, 0, hi)]
        elif kind < 60:
            cls = 0x05 if r.below(2) else 0x06
            op = JMP_OPS[r.below(len(JMP_OPS))]
            x = r.below(2)
            d = r.below(10)
            s = r.below(10) if x else 0
            imm = 0 if x else r.imm32()
            target = i + 1 + r.below(min(8, body - i))
            ins = [insn(cls | op | (0x08 if x else 0), d, s, 0, imm)]
        elif kind < 65:
            cls = 0x05 if r.below(2) else 0x06
            in_imm = cls == 0x06
            target = i + 1 + r.below(min(8, body - i))
            ins = [insn(cls, 0, 0, 0, 0)]
        elif kind < 78:
            size, width = SIZES[r.below(4)]
            mode = 0x80 if (width != 8 and r.below(3) == 0) else 0x60
            d = r.below(10)
            off = -(r.below(STACK // width) + 1) * width
            ins = [insn(0x01 | mode | size, d, 10, off, 0)]
        elif kind < 88:
            size, width = SIZES[r.below(4)]
            off = -(r.below(STACK // width) + 1) * width
            if r.below(2):
                ins = [insn(0x03 | 0x60 | size, 10, r.below(10), off, 0)]
            else:
                ins = [insn(0x02 | 0x60 | size, 10, 0, off, r.imm32())]
        else:
            wide = r.below(2)
            width = 8 if wide else 4
            op = ATOMIC_OPS[r.below(len(ATOMIC_OPS))]
            s = r.below(10)
            off = -(r.below(STACK // width) + 1) * width
            ins = [insn(0xDB if wide else 0xC3, 10, s, off, op)]
        units.append((ins, target, in_imm))
    pos = [len(code)]
    for ins, _, _ in units:
        pos.append(pos[-1] + len(ins))
    for i, (ins, target, in_imm) in enumerate(units):
        if target is not None:
            rel = pos[target] - pos[i] - 1
            if in_imm:
                ins[0][4] = rel
            else:
                ins[0][3] = rel
        code.extend(ins)
    # Fold every register and the frame into R0.
    for k in range(1, 10):
        code.append(insn(0xAF, 0, k))
    for j in range(STACK // 8):
        code.append(insn(0x79, 1, 10, -8 * (j + 1)))
        code.append(insn(0x0F, 0, 1))
    code.append(insn(0x95))
    return args, code


def insn_hash(code):
    """FNV-1a over (code, dst, src, off, imm) of each instruction."""
    h = 0x811C9DC5
    for c, d, s, off, imm in code:
        for b in [c, d, s, (off >> 8) & 0xFF, off & 0xFF] + list((imm & M32).to_bytes(4, "big")):
            h = ((h ^ b) * 0x01000193) & M32
    return h


def sx(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def alu(op, dst, src, off, bits):
    m = (1 << bits) - 1
    dst &= m
    src &= m
    if op == 0x00:
        return (dst + src) & m
    if op == 0x10:
        return (dst - src) & m
    if op == 0x20:
        return (dst * src) & m
    if op in (0x30, 0x90):
        mod = op == 0x90
        if src == 0:
            return dst if mod else 0
        if off == 0:
            return dst % src if mod else dst // src
        a, b = sx(dst, bits), sx(src, bits)
        q = tdiv(a, b)
        return (a - b * q) & m if mod else q & m
    if op == 0x40:
        return dst | src
    if op == 0x50:
        return dst & src
    if op == 0x60:
        return (dst << (src & (bits - 1))) & m
    if op == 0x70:
        return dst >> (src & (bits - 1))
    if op == 0x80:
        return (-dst) & m
    if op == 0xA0:
        return dst ^ src
    if op == 0xB0:
        return src if off == 0 else sx(src, off) & m
    if op == 0xC0:
        return (sx(dst, bits) >> (src & (bits - 1))) & m
    raise ValueError(op)


def cond(op, a, b, bits):
    sa, sb = sx(a, bits), sx(b, bits)
    return {0x10: a == b, 0x20: a > b, 0x30: a >= b, 0x40: (a & b) != 0, 0x50: a != b,
            0x60: sa > sb, 0x70: sa >= sb, 0xA0: a < b, 0xB0: a <= b, 0xC0: sa < sb,
            0xD0: sa <= sb}[op]


def bswap(v, bits):
    return int.from_bytes((v & ((1 << bits) - 1)).to_bytes(bits // 8, "big"), "little")


def run(args, code):
    regs = [0] * 11
    regs[1:6] = args
    frame = 0x1000  # R10; only offsets from it are ever used
    regs[10] = frame
    mem = bytearray(STACK)

    def at(addr, width):
        i = addr - (frame - STACK)
        assert 0 <= i and i + width <= STACK
        return i

    def load(addr, width):
        i = at(addr, width)
        return int.from_bytes(mem[i:i + width], "big")

    def store(addr, width, v):
        i = at(addr, width)
        mem[i:i + width] = (v & ((1 << (8 * width)) - 1)).to_bytes(width, "big")

    pc = 0
    while True:
        c, d, s, off, imm = code[pc]
        cls = c & 0x07
        if c == 0x95:
            return regs[0]
        if cls in (0x04, 0x07) and c not in (0xD4, 0xDC, 0xD7):
            bits = 64 if cls == 0x07 else 32
            src = regs[s] if c & 0x08 else imm & M64
            regs[d] = alu(c & 0xF0, regs[d], src, off, bits)
        elif c == 0xD4 or c == 0xD7:
            regs[d] = bswap(regs[d], imm)
        elif c == 0xDC:
            regs[d] &= (1 << imm) - 1
        elif c == 0x05:
            pc += off
        elif c == 0x06:
            pc += imm
        elif cls in (0x05, 0x06):
            bits = 64 if cls == 0x05 else 32
            m = (1 << bits) - 1
            b = regs[s] if c & 0x08 else imm & M64
            if cond(c & 0xF0, regs[d] & m, b & m, bits):
                pc += off
        elif c == 0x18:
            regs[d] = (imm & M32) | ((code[pc + 1][4] & M32) << 32)
            pc += 1
        elif cls == 0x01:
            width = {0x00: 4, 0x08: 2, 0x10: 1, 0x18: 8}[c & 0x18]
            v = load(regs[s] + off, width)
            regs[d] = sx(v, 8 * width) & M64 if c & 0xE0 == 0x80 else v
        elif cls in (0x02, 0x03) and c & 0xE0 == 0x60:
            width = {0x00: 4, 0x08: 2, 0x10: 1, 0x18: 8}[c & 0x18]
            store(regs[d] + off, width, imm & M64 if cls == 0x02 else regs[s])
        elif c in (0xC3, 0xDB):
            width = 8 if c == 0xDB else 4
            m = (1 << (8 * width)) - 1
            addr = regs[d] + off
            old = load(addr, width)
            src = regs[s] & m
            if imm == 0xF1:
                if old == regs[0] & m:
                    store(addr, width, src)
                regs[0] = old
            else:
                new = {0x00: (old + src) & m, 0x40: old | src, 0x50: old & src,
                       0xA0: old ^ src, 0xE0: src}[imm & ~1]
                store(addr, width, new)
                if imm & 1:
                    regs[s] = old
        else:
            raise ValueError("opcode %02x" % c)
        pc += 1


def main():
    count, out = int(sys.argv[1]), sys.argv[2]
    rows = []
    for i in range(count):
        args, code = generate(i)
        rows.append("    {0x%08xu, 0x%016xull}," % (insn_hash(code), run(args, code)))
    with open(out, "w") as f:
        f.write("// Generated by tests/harness/bpf_random_model.py: hash and R0 of each program.\n")
        f.write("#pragma once\n#define BPF_RANDOM_COUNT %d\n" % count)
        f.write("static const struct { u32 hash; u64 r0; } bpf_random_expected[] = {\n")
        f.write("\n".join(rows) + "\n};\n")


if __name__ == "__main__":
    main()

"""Reads ELF facts through llvm-readelf, for the image checks."""
import re
import subprocess


def readelf(*args):
    return subprocess.run(["llvm-readelf", *args], check=True, capture_output=True, text=True).stdout


def header(path):
    out = readelf("-h", path)
    fields = dict(re.findall(r"^\s*([^:]+):\s*(.*)$", out, re.M))
    return fields


def loads(path):
    """PT_LOAD program headers as (offset, vaddr, paddr, filesz, memsz)."""
    out = readelf("-lW", path)
    rows = []
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0] == "LOAD":
            rows.append(tuple(int(p, 16) for p in parts[1:6]))
    return rows


def symbols(path):
    out = readelf("-sW", path)
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 8 and parts[0].endswith(":") and parts[0] != "Num:":
            syms[parts[7]] = int(parts[1], 16)
    return syms


def sections(path):
    out = readelf("-SW", path)
    secs = {}
    for m in re.finditer(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]{8})\s+([0-9a-f]+)\s+([0-9a-f]+)", out):
        secs[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16))
    return secs

#!/usr/bin/env python3
"""The carried device tree: the blob inside bootpack's ".kernel:dtb" section,
judged by fdtdump and fdtget against the console's tables."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "host"))
import elfinfo  # noqa: E402

BOOTARGS = ("mark.start=1 root=/dev/sda1 console=usbgeckocon1 console=tty0      oops=panic "
            "force_keyboard_port=4 video=gcnfb:tv=auto rootwait dhash_entries=2048 "
            "ihash_entries=1024 panic=0             loglevel=8 consoleblank=0 "
            "l2cr=0x80000000          mark.end=1")
LINES = ["POWER", "SHUTDOWN", "FAN", "DC_DC", "DI_SPIN", "SLOT_LED", "EJECT_BTN", "SLOT_IN",
         "SENSOR_BAR", "DO_EJECT", "EEP_CS", "EEP_CLK", "EEP_MOSI", "EEP_MISO", "AVE_SCL",
         "AVE_SDA"] + [f"DEBUG{i}" for i in range(8)]

E = None  # an empty property
H = "/hollywood"
# node -> {property: value}; ints are cells, str/list are strings, E is empty.
TREE = {
    "/": {"model": "nintendo,wii", "compatible": "nintendo,wii", "#address-cells": [1],
          "#size-cells": [1]},
    "/chosen": {"bootargs": BOOTARGS},
    "/memory@0": {"device_type": "memory",
                  "reg": [0x0, 0x1800000, 0x8000000, 0x300000, 0x10000000, 0x4000000]},
    "/reserved-memory": {"#address-cells": [1], "#size-cells": [1], "ranges": E},
    "/reserved-memory/usb-dma": {"compatible": "shared-dma-pool", "no-map": E, "size": [0x80000],
                                 "alloc-ranges": [0x10000000, 0x4000000], "phandle": [3]},
    "/reserved-memory/usb-bounce@13c00000": {"reg": [0x13c00000, 0x200000], "phandle": [4]},
    "/reserved-memory/efb@8000000": {"reg": [0x8000000, 0x300000], "no-map": E},
    "/cpus": {"#address-cells": [1], "#size-cells": [0]},
    "/cpus/PowerPC,broadway@0": {
        "device_type": "cpu", "reg": [0], "clock-frequency": [729000000],
        "bus-frequency": [243000000], "timebase-frequency": [60750000],
        "i-cache-line-size": [32], "d-cache-line-size": [32], "i-cache-size": [32768],
        "d-cache-size": [32768]},
    H: {"compatible": "nintendo,hollywood", "#address-cells": [1], "#size-cells": [1],
        "ranges": [0x0c000000, 0x0c000000, 0x1000000, 0x0d000000, 0x0d000000, 0x800000,
                   0x0d800000, 0x0d800000, 0x800000],
        "clock-frequency": [243000000], "interrupt-parent": [1], "dma-ranges": E,
        "dma-noncoherent": E},
    "/gpio-leds": {"compatible": "gpio-leds"},
    "/gpio-leds/led-0": {"label": "wii:blue:drive_slot", "gpios": [5, 5, 0], "panic-indicator": E},
    "/gpio-keys": {"compatible": "gpio-keys"},
    "/gpio-keys/button-power": {"label": "Power Button", "gpios": [5, 0, 0], "orvex,code": [0x74]},
    "/gpio-keys/button-eject": {"label": "Eject Button", "gpios": [5, 6, 0], "orvex,code": [0xa1]},
    "/i2c-gpio": {"compatible": "i2c-gpio", "#address-cells": [1], "#size-cells": [0],
                  "clock-frequency": [250000], "i2c-gpio,delay-us": [2],
                  "i2c-gpio,scl-open-drain": E, "sda-gpios": [5, 15, 0], "scl-gpios": [5, 14, 0]},
    "/i2c-gpio/audio-video-encoder@70": {"compatible": "nintendo,wii-audio-video-encoder",
                                         "reg": [0x70]},
}

# The chipset bus: name, compatible, reg, interrupts, Hollywood controller?, other properties.
BUS = [
    ("gx-command-processor@c000000", ["nintendo,hollywood-gx-cp", "nintendo,flipper-gx-cp"],
     [0x0c000000, 0x80], None, False, {}),
    ("gx-pixel-engine@c001000", ["nintendo,hollywood-gx-pe", "nintendo,flipper-gx-pe"],
     [0x0c001000, 0x100], [9, 10], False, {}),
    ("video@c002000", ["nintendo,hollywood-vi", "nintendo,flipper-vi"], [0x0c002000, 0x100], [8],
     False, {"efb-start": [0x8000000], "efb-size": [0x300000]}),
    ("processor-interface@c003000", ["nintendo,hollywood-pi", "nintendo,flipper-pi"],
     [0x0c003000, 0x100], [1], False, {}),
    ("dsp@c005000", ["nintendo,hollywood-dsp", "nintendo,flipper-dsp"], [0x0c005000, 0x200], [6],
     False, {"#address-cells": [1], "#size-cells": [1]}),
    ("gamepad-controller@d006400", ["nintendo,hollywood-si", "nintendo,flipper-si"],
     [0x0d006400, 0x100], [3], False, {}),
    ("audio@c006c00", ["nintendo,hollywood-ai", "nintendo,flipper-ai"], [0x0d006c00, 0x20], [6],
     False, {}),
    ("gx-fifo@c008000", ["nintendo,hollywood-gx-fifo", "nintendo,flipper-gx-fifo"],
     [0x0c008000, 0x4], None, False, {}),
    ("exi@d006800", ["nintendo,hollywood-exi", "nintendo,flipper-exi"], [0x0d006800, 0x40], [4],
     False, {"virtual-reg": [0x0d006800]}),
    ("usb@d040000", ["nintendo,hollywood-usb-ehci"], [0x0d040000, 0x100], [4], True,
     {"big-endian-regs": E, "memory-region": [3, 4]}),
    ("usb@d050000", ["nintendo,hollywood-usb-ohci"], [0x0d050000, 0x100], [5], True,
     {"big-endian-regs": E, "memory-region": [3, 4]}),
    ("usb@d060000", ["nintendo,hollywood-usb-ohci"], [0x0d060000, 0x100], [6], True,
     {"big-endian-regs": E, "memory-region": [3, 4]}),
    ("sd@d070000", ["nintendo,hollywood-sdhci", "sdhci"], [0x0d070000, 0x200], [7], True, {}),
    ("sdio@d080000", ["nintendo,hollywood-sdhci", "sdhci"], [0x0d080000, 0x200], [8], True, {}),
    ("ipc@d000000", ["nintendo,hollywood-ipc"], [0x0d000000, 0x10], [30], True, {}),
    ("pic1@d800030", ["nintendo,hollywood-pic"], [0x0d800030, 0x10], [14], False,
     {"#interrupt-cells": [1], "interrupt-controller": E, "phandle": [2]}),
    ("srnprot@d800060", ["nintendo,hollywood-srnprot"], [0x0d800060, 0x4], None, False, {}),
    ("gpio@d8000c0", ["nintendo,hollywood-gpio"], [0x0d8000c0, 0x40], [10], True,
     {"#gpio-cells": [2], "gpio-controller": E, "ngpios": [24], "interrupt-controller": E,
      "#interrupt-cells": [2], "phandle": [5], "gpio-line-names": LINES}),
    ("control@d800100", ["nintendo,hollywood-control"], [0x0d800100, 0xa0], None, False, {}),
    ("otp@d8001ec", ["nintendo,hollywood-otp"], [0x0d8001ec, 0x8], None, False, {}),
    ("disk@d806000", ["nintendo,hollywood-di"], [0x0d806000, 0x40], [2], False,
     {"di-spin-gpios": [5, 4, 0], "eject-gpios": [5, 9, 0]}),
]
for name, compat, reg, irqs, hollywood, other in BUS:
    props = {"compatible": compat, "reg": reg, **other}
    if irqs:
        props["interrupts"] = irqs
    if hollywood:
        props["interrupt-parent"] = [2]
    TREE[f"{H}/{name}"] = props
TREE[f"{H}/processor-interface@c003000/pic0"] = {
    "compatible": "nintendo,flipper-pic", "#interrupt-cells": [1], "interrupt-controller": E,
    "phandle": [1]}
TREE[f"{H}/ipc@d000000/mini"] = {"compatible": "fail0verflow,mini-ipc", "infohdr": [0x13fffffc]}
TREE[f"{H}/ipc@d000000/ios"] = {"compatible": "nintendo,ios-ipc"}

failures = []


def check(cond, what):
    if not cond:
        print("FAIL " + what)
        failures.append(what)


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def carried_blob(image):
    """The bytes of _dtb_start.._dtb_end in the wrapper's file."""
    syms = elfinfo.symbols(image)
    addr, off, _ = elfinfo.sections(image)[".kernel:dtb"]
    with open(image, "rb") as f:
        data = f.read()
    start = syms["_dtb_start"] - addr + off
    return data[start:start + syms["_dtb_end"] - syms["_dtb_start"]]


def props_of(dtb, node):
    """Property names of a node, as fdtget lists them."""
    return set(run("fdtget", "-p", dtb, node).split())


def check_blob(dtb):
    hdr = run("fdtdump", "-d", dtb)
    fields = dict(re.findall(r"^// (\w+):\s+(\S+)", hdr, re.M))
    for field, want in (("magic", 0xd00dfeed), ("totalsize", 6510), ("version", 17),
                        ("last_comp_version", 16), ("boot_cpuid_phys", 0),
                        ("off_mem_rsvmap", 0x28), ("off_dt_struct", 0x58),
                        ("size_dt_struct", 4844), ("off_dt_strings", 0x1344),
                        ("size_dt_strings", 554)):
        check(int(fields.get(field, "-1"), 0) == want, f"header {field} = {want:#x}")
    # 1024 bytes of padding after the strings block.
    check(int(fields["totalsize"], 0) - 0x1344 - 554 == 1024, "1024 bytes of padding")
    rsv = re.findall(r"^/memreserve/ (\S+) (\S+);", hdr, re.M)
    check([(int(a, 16), int(s, 16)) for a, s in rsv] == [(0x10000000, 0x4000),
                                                         (0x01800000, 0x0e800000)],
          f"memory reservations {rsv}")

    # Every node is listed, and nothing else.
    nodes = set(TREE)
    listed = set()
    stack = ["/"]
    while stack:
        node = stack.pop()
        listed.add(node)
        for child in run("fdtget", "-l", dtb, node).split():
            stack.append((node.rstrip("/") + "/" + child))
    check(listed == nodes, f"nodes: extra {sorted(listed - nodes)}, missing {sorted(nodes - listed)}")

    for node, props in TREE.items():
        if node not in listed:
            continue
        have = props_of(dtb, node)
        check(have == set(props), f"{node}: properties {sorted(have ^ set(props))} differ")
        for prop, want in props.items():
            if prop not in have:
                continue
            if want is E:
                got = run("fdtget", "-t", "bx", dtb, node, prop).split()
                check(got == [], f"{node} {prop} empty")
            elif isinstance(want, list) and want and isinstance(want[0], int):
                got = [int(v, 16) for v in run("fdtget", "-t", "x", dtb, node, prop).split()]
                check(got == want, f"{node} {prop} = {want} (got {got})")
            else:
                strings = [want] if isinstance(want, str) else want
                raw = bytes(int(b, 16) for b in run("fdtget", "-t", "bx", dtb, node, prop).split())
                check(raw == b"".join(s.encode() + b"\0" for s in strings),
                      f"{node} {prop} = {strings!r}")


def main():
    image = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        dtb = os.path.join(tmp, "carried.dtb")
        with open(dtb, "wb") as f:
            f.write(carried_blob(image))
        check_blob(dtb)
    print(f"{'FAIL' if failures else 'ok'}: carried device tree, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Produced tests/target/vsprintf/net_uuid_cases.inc: Python's ipaddress and
uuid modules are the reference for "%pI6c" and "%pU".  IPv4-mapped
addresses are left out: this Python prints them in hex groups, the kernel
ends them with a dotted quad (checked by hand in test_pointer.cpp).
    python3 tests/target/data/gen_net_uuid_cases.py > tests/target/vsprintf/net_uuid_cases.inc
"""
import ipaddress
import random
import uuid

rng = random.Random(7)

def c_bytes(b):
    return "{" + ", ".join("0x%02x" % x for x in b) + "}"

addrs = [
    "::", "::1", "1::", "2001:db8::1", "2001:db8:0:0:1:0:0:1", "2001:0:0:1:0:0:0:1",
    "fe80::1:2:3:4", "1:2:3:4:5:6:7:8", "1:0:3:4:5:6:7:8", "1:2:3:4:5:6:0:0",
    "0:0:1:0:0:0:1:0", "ff02::fb", "::fffe:0:0",
    "abcd:ef01:2345:6789:abcd:ef01:2345:6789", "0:1::", "::2:0:0:0:0:3",
]
for _ in range(8):
    words = [rng.choice([0, 0, 0, rng.randrange(1 << 16)]) for _ in range(8)]
    addrs.append(":".join("%x" % w for w in words))

print("// IPv6 address bytes and Python's compressed text.")
print("static const struct { u8 addr[16]; const char* text; } ip6c_cases[] = {")
for a in addrs:
    ip = ipaddress.IPv6Address(a)
    print('    {%s, "%s"},' % (c_bytes(ip.packed), str(ip)))
print("};")

print("// UUID bytes and Python's text for the big-endian and GUID layouts.")
print("static const struct { u8 bytes[16]; const char* be; const char* le; } uuid_cases[] = {")
for _ in range(6):
    b = bytes(rng.randrange(256) for _ in range(16))
    print('    {%s, "%s", "%s"},' % (c_bytes(b), uuid.UUID(bytes=b), uuid.UUID(bytes_le=b)))
print("};")

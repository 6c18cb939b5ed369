"""The image's system-call table holds, slot by slot, the handler the list
names, read from the image's symbols and data by llvm-readelf."""
import importlib.machinery
import importlib.util
import struct
import sys

import elfinfo

image, list_script = sys.argv[1], sys.argv[2]
loader = importlib.machinery.SourceFileLoader("syscall_list", list_script)
spec = importlib.util.spec_from_loader("syscall_list", loader)
syscall_list = importlib.util.module_from_spec(spec)
loader.exec_module(syscall_list)

slots = syscall_list.read_list()
syms = elfinfo.symbols(image)
table = syms["sys_call_table"]
data = open(image, "rb").read()
for offset, vaddr, _, filesz, _ in elfinfo.loads(image):
    if vaddr <= table < vaddr + filesz:
        base = offset + table - vaddr
        break
else:
    sys.exit("FAIL sys_call_table not in a loaded segment")
words = struct.unpack_from(">%dI" % len(slots), data, base)
bad = [(s.number, s.handler) for s, w in zip(slots, words) if syms.get(s.handler) != w]
if bad:
    sys.exit("FAIL slots whose entry is not their handler: %s" % bad[:10])
print("ok %d slots hold the handlers of the list" % len(slots))

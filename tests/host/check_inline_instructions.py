"""Generic kernel code holds no processor instruction: barriers, special
registers and the like come from include/asm and arch/.  Scans the C++
sources of the generic directories for inline-assembly templates with an
instruction in them (directives, labels and empty compiler barriers are
not instructions).  In-kernel test files are left out: they carry user
programs as data."""
import os
import re
import sys

GENERIC = ["block", "crypto", "drivers", "fs", "init", "ipc", "kernel", "lib", "mm", "net", "security", "sound"]
ASM = re.compile(r"\b(?:__asm__|asm)\s*(?:__volatile__|volatile)?\s*\(\s*((?:R\"\((?:.|\n)*?\)\"|\"(?:[^\"\\]|\\.)*\"\s*)+)")
STRING = re.compile(r"R\"\(((?:.|\n)*?)\)\"|\"((?:[^\"\\]|\\.)*)\"")


def instructions(template):
    found = []
    for line in re.split(r"\\n|\n|;", template):
        line = re.sub(r"^\s*\w+:\s*", "", line).strip()
        if line and not line.startswith(".") and not line.startswith("#"):
            found.append(line)
    return found


def main(root):
    bad = []
    for top in GENERIC:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".cpp", ".h")) or "_ktest" in name:
                    continue
                path = os.path.join(dirpath, name)
                text = open(path, errors="replace").read()
                for m in ASM.finditer(text):
                    template = "".join(a or b for a, b in STRING.findall(m.group(1)))
                    for insn in instructions(template):
                        line = text.count("\n", 0, m.start()) + 1
                        bad.append(f"{os.path.relpath(path, root)}:{line}: {insn}")
    if bad:
        print("FAIL processor instructions in generic code:")
        print("\n".join(bad))
        return 1
    print("ok no processor instruction in generic code")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

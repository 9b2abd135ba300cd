#!/usr/bin/env python3
"""Compare the kernel's own symbol lookups with the image's symbol table.

Boots the ktest image with the manual test kallsyms.dump, which prints for
every symbol of the kernel's table a line "ksym ADDR NAME TEXT" (the fields
separated by tabs, as a shortened C++ name may hold spaces): the symbol
as decoded, and the kernel's sprint_symbol text for the middle of it.  The
expected values come from `llvm-nm -n` of the same image: the set of code
symbols (selected as tools/kallsyms.py selects them), and for each symbol
the first alias at its address, the offset and the distance to the next
higher address.  Fails on any difference.
"""
import argparse
import bisect
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kallsyms  # noqa: E402

LINE = re.compile(r"^ksym ([0-9a-f]+)\t([^\t\n]+)\t([^\t\n]+?)\s*$", re.M)


def expected(symbols, stext, etext, sinit, einit):
    """Per symbol: (address, name, sprint_symbol text of its middle)."""
    addrs = [s[0] for s in symbols]

    def in_ranges(x):
        return stext <= x <= etext or sinit <= x <= einit

    def lookup(x):
        if not in_ranges(x):
            return f"{x:#x}"
        i = bisect.bisect_right(addrs, x) - 1
        while i > 0 and addrs[i - 1] == addrs[i]:
            i -= 1
        start = addrs[i]
        end = next((a for a in addrs[i + 1:] if a > start), None)
        if end is None:
            end = einit if sinit <= x <= einit else etext
        return f"{symbols[i][2][:127]}+{x - start:#x}/{end - start:#x}"

    out = []
    for i, (addr, _, name) in enumerate(symbols):
        end = next((a for a in addrs[i + 1:] if a > addr), None)
        if end is None:
            end = einit if sinit <= addr <= einit else etext
        out.append((addr, name[:127], lookup(addr + (end - addr) // 2)))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--nm", default="llvm-nm")
    a = p.parse_args()

    image = os.path.join(a.build, "vexor.elf")
    syms = kallsyms.read_symbols(a.nm, image)
    table = kallsyms.code_symbols(syms)
    by_name = {name: addr for addr, _, name in syms}
    stext = by_name.get("_stext", by_name.get("_text"))
    want = expected(table, stext, by_name["_etext"], by_name["_sinittext"], by_name["_einittext"])

    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qemu-run.py")
    run = subprocess.run([sys.executable, runner, "--build", a.build, "--ktest", "--append", "ktest=kallsyms.dump"],
                         capture_output=True, text=True)
    got = [(int(m.group(1), 16), m.group(2), m.group(3)) for m in LINE.finditer(run.stdout)]
    if run.returncode != 0:
        sys.stdout.write(run.stdout[-4000:])
        sys.exit(f"kallsyms_check: the boot failed ({run.returncode})")

    if len(got) != len(want):
        sys.exit(f"kallsyms_check: {len(got)} symbols printed, {len(want)} expected")
    bad = [(g, w) for g, w in zip(got, want) if g != w]
    for g, w in bad[:20]:
        print(f"kallsyms_check: kernel {g} != nm {w}")
    if bad:
        sys.exit(f"kallsyms_check: {len(bad)} of {len(want)} lookups differ")
    print(f"kallsyms_check: {len(want)} symbols agree with {a.nm}")


if __name__ == "__main__":
    main()

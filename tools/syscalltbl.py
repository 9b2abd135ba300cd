#!/usr/bin/env python3
"""Turns the o32 system-call table file into the header the kernel table is
built from: one __SYSCALL(number, handler, entry) line per call, in order.

Checks the file on the way: numbers consecutive from 4000, four columns, and
an entry that is either the handler itself or sys_ni_syscall.

With --numbers it writes the numbers user programs call instead: one
"#define __NR_<name> <number>" line per named call.

usage: syscalltbl.py [--numbers] TABLE OUTPUT
"""
import sys

FIRST = 4000


def main(argv):
    numbers = len(argv) > 1 and argv[1] == "--numbers"
    if numbers:
        argv = argv[:1] + argv[2:]
    if len(argv) != 3:
        sys.exit("usage: syscalltbl.py [--numbers] TABLE OUTPUT")
    rows = []
    with open(argv[1]) as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cols = line.split()
            if len(cols) != 4:
                sys.exit(f"{argv[1]}:{lineno}: expected number, name, handler, entry")
            nr, _name, handler, entry = cols
            if int(nr) != FIRST + len(rows):
                sys.exit(f"{argv[1]}:{lineno}: number {nr} out of order")
            if entry not in (handler, "sys_ni_syscall"):
                sys.exit(f"{argv[1]}:{lineno}: entry {entry} is neither {handler} nor sys_ni_syscall")
            rows.append((int(nr), handler, entry, _name))
    if numbers:
        out = ["/* Generated from the o32 system-call table file by tools/syscalltbl.py. */",
               "#pragma once"]
        out += [f"#define __NR_{name} {nr}" for nr, _h, _e, name in rows if name != "unused"]
        with open(argv[2], "w") as f:
            f.write("\n".join(out) + "\n")
        return
    out = ["/* Generated from the o32 system-call table file by tools/syscalltbl.py. */",
           f"#define NR_O32_SYSCALLS {len(rows)}"]
    out += [f"__SYSCALL({nr}, {handler}, {entry})" for nr, handler, entry, _ in rows]
    with open(argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv)

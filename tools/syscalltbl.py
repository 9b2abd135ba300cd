#!/usr/bin/env python3
"""Turns the o32 system-call table file into the header the kernel table is
built from: one __SYSCALL(number, handler, entry) line per call, in order,
then, for an includer that defines __SYSCALL_WORDS, one
__SYSCALL_WORDS(number, words, stack_words) line per call with its argument
words and how many of them lie on the user stack (those above four).

Checks the file on the way: numbers consecutive from 4000, five columns, an
entry that is either the handler itself or sys_ni_syscall, and a word count
from 0 to 8.

With --numbers it writes the numbers user programs call instead: one
"#define __NR_<name> <number>" line per named call.

With --check-words ROOT it writes nothing and compares each built entry's
word count with the parameters of its C definition in the sources under
ROOT (the entries written in assembly are checked against the counts they
are known to need); a count that is too small would hand the handler stale
stack words.

usage: syscalltbl.py [--numbers | --check-words ROOT] TABLE [OUTPUT]
"""
import os
import re
import sys

FIRST = 4000

# Entries written in assembly: the words they pass on.  The indirect call
# shifts all eight; clone passes its five to the C handler; fork and the
# signal returns read the frame only.
ASM_WORDS = {"sys_syscall": 8, "__sys_clone": 5, "__sys_fork": 0,
             "sys_sigreturn": 0, "sys_rt_sigreturn": 0}


def read_table(path):
    rows = []
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            cols = line.split()
            if len(cols) != 5:
                sys.exit(f"{path}:{lineno}: expected number, name, handler, entry, words")
            nr, name, handler, entry, words = cols
            if int(nr) != FIRST + len(rows):
                sys.exit(f"{path}:{lineno}: number {nr} out of order")
            if entry not in (handler, "sys_ni_syscall"):
                sys.exit(f"{path}:{lineno}: entry {entry} is neither {handler} nor sys_ni_syscall")
            if not words.isdigit() or int(words) > 8:
                sys.exit(f"{path}:{lineno}: words {words} is not 0 to 8")
            rows.append((int(nr), handler, entry, name, int(words)))
    return rows


def definitions(root):
    """Parameter counts of every function definition or declaration named sys_* or SyS_*."""
    found = {}
    pattern = re.compile(r"(?:long|int|void|\*)\s+((?:sys|SyS|sysm)_\w+)\s*\(")
    for top in ("kernel", "fs", "mm", "arch", "security", "drivers", "lib", "init", "include"):
        for d, _dirs, files in os.walk(os.path.join(root, top)):
            for fn in files:
                if not fn.endswith((".cpp", ".h")) or fn.endswith("_test.cpp"):
                    continue
                with open(os.path.join(d, fn), errors="replace") as f:
                    text = f.read()
                for m in pattern.finditer(text):
                    i = j = m.end()
                    depth = 1
                    while depth and j < len(text):
                        depth += {"(": 1, ")": -1}.get(text[j], 0)
                        j += 1
                    params = text[i:j - 1].strip()
                    n = 0 if params in ("", "void") else params.count(",") + 1
                    found.setdefault(m.group(1), set()).add(n)
    return found


def check_words(root, rows):
    found = definitions(root)
    bad = []
    for nr, handler, entry, _name, words in rows:
        if entry == "sys_ni_syscall":
            continue
        if entry in ASM_WORDS:
            want = {ASM_WORDS[entry]}
        else:
            want = found.get(entry)
            if not want:
                bad.append(f"{nr} {entry}: no definition found")
                continue
        if len(want) != 1 or words not in want:
            bad.append(f"{nr} {entry}: table says {words} words, the sources {sorted(want)}")
    if bad:
        sys.exit("\n".join(bad))


def main(argv):
    mode = None
    if len(argv) > 1 and argv[1] == "--numbers":
        mode, argv = "numbers", argv[:1] + argv[2:]
    elif len(argv) > 2 and argv[1] == "--check-words":
        mode, root, argv = "check", argv[2], argv[:1] + argv[3:]
    if len(argv) != (2 if mode == "check" else 3):
        sys.exit("usage: syscalltbl.py [--numbers | --check-words ROOT] TABLE [OUTPUT]")
    rows = read_table(argv[1])
    if mode == "check":
        check_words(root, rows)
        return
    if mode == "numbers":
        out = ["/* Generated from the o32 system-call table file by tools/syscalltbl.py. */",
               "#pragma once"]
        out += [f"#define __NR_{name} {nr}" for nr, _h, _e, name, _w in rows if name != "unused"]
        with open(argv[2], "w") as f:
            f.write("\n".join(out) + "\n")
        return
    out = ["/* Generated from the o32 system-call table file by tools/syscalltbl.py. */",
           f"#define NR_O32_SYSCALLS {len(rows)}"]
    out += [f"__SYSCALL({nr}, {handler}, {entry})" for nr, handler, entry, _n, _w in rows]
    out += ["#ifdef __SYSCALL_WORDS"]
    out += [f"__SYSCALL_WORDS({nr}, {words}, {max(words - 4, 0)})" for nr, _h, _e, _n, words in rows]
    out += ["#endif"]
    with open(argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv)

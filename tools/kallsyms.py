#!/usr/bin/env python3
"""Build the kernel's compressed symbol table from a linked image.

Reads the code symbols of the image with `llvm-nm -n` (those inside kernel
text, _stext.._etext, and start-up text, _sinittext.._einittext, both ends
included) and writes an assembly source with the tables the kernel decodes:

  kallsyms_num_syms      32-bit count
  kallsyms_addresses     one 32-bit address per symbol, ascending
  kallsyms_names         per symbol: length byte L, then L token numbers
  kallsyms_markers       32-bit offset into kallsyms_names of every 256th record
  kallsyms_token_table   256 NUL-terminated token strings
  kallsyms_token_index   256 16-bit offsets into the token table

A symbol's text is its type letter followed by its name; C++ names are
demangled and shortened to the qualified function name (see short_name).  Every byte that
occurs in some name is a token standing for itself; the unused byte values
become tokens for frequent pairs of tokens (byte-pair encoding, repeated).

The tables go into the section ".kallsyms", which the link places behind all
code, so adding them in the second link pass moves no code symbol.

  kallsyms.py --empty -o out.s                 tables without symbols (first pass)
  kallsyms.py [--nm NM] IMAGE -o out.s         tables for IMAGE
  kallsyms.py [--nm NM] --check FIRST FINAL    code symbols of both images agree
"""
import argparse
import collections
import re
import subprocess
import sys

CODE_TYPES = "TtWw"


def short_name(d):
    """A demangled C++ name as a stack dump shows it: the qualified function
    name without parameters, return type or the anonymous namespace, so
    that file-local functions read like the C ones ("report_line::add",
    "__schedule") and can be looked up by that name."""
    d = d.replace("(anonymous namespace)::", "")
    suffix = ""
    m = re.match(r"^(.*) \((\.[\w.]+)\)$", d)      # a clone: "f() (.cold)"
    if m:
        d, suffix = m.group(1), m.group(2)
    d = re.sub(r"\)( const| volatile| &&| &)+$", ")", d)
    if d.endswith(")"):
        depth = 0
        for i in range(len(d) - 1, -1, -1):
            if d[i] == ")":
                depth += 1
            elif d[i] == "(":
                depth -= 1
                if depth == 0:
                    d = d[:i]
                    break
    # A template function's return type stands before its name.
    depth, cut = 0, -1
    for i, ch in enumerate(d):
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        elif ch == " " and depth == 0 and not d[:i].endswith("operator"):
            cut = i
    if cut >= 0:
        d = d[cut + 1:]
    return (d + suffix) or None


def demangle(names, cxxfilt):
    """Short names of the C++ (mangled) ones among names."""
    mangled = sorted({n for n in names if n.startswith("_Z")})
    if not mangled:
        return {}
    out = subprocess.run([cxxfilt], input="\n".join(mangled) + "\n", check=True,
                         capture_output=True, text=True).stdout.splitlines()
    if len(out) != len(mangled):
        sys.exit("kallsyms: the demangler gave a different number of names")
    short = {}
    for m, d in zip(mangled, out):
        name = short_name(d) if d != m else None
        if name:
            short[m] = name
    return short


def read_symbols(nm, image, cxxfilt="llvm-cxxfilt"):
    out = subprocess.run([nm, "-n", "--defined-only", image], check=True,
                         capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        syms.append((int(parts[0], 16), parts[1], parts[2]))
    short = demangle([name for _, _, name in syms], cxxfilt)
    return [(addr, typ, short.get(name, name)) for addr, typ, name in syms]


def code_symbols(syms):
    """The symbols of the kernel's code ranges, sorted by address (stable)."""
    by_name = {}
    for addr, typ, name in syms:
        by_name.setdefault(name, addr)
    stext = by_name.get("_stext", by_name.get("_text"))
    need = {"_etext", "_sinittext", "_einittext"}
    if stext is None or not need <= by_name.keys():
        sys.exit("kallsyms: image lacks _stext/_text, _etext, _sinittext or _einittext")
    etext, sinit, einit = by_name["_etext"], by_name["_sinittext"], by_name["_einittext"]

    def in_range(a):
        return stext <= a <= etext or sinit <= a <= einit

    picked = []
    seen = set()
    for addr, typ, name in syms:
        if not in_range(addr):
            continue
        if typ in CODE_TYPES or name in ("_stext", "_text", "_etext", "_sinittext", "_einittext"):
            if typ not in CODE_TYPES:
                typ = "T"
            key = (addr, name)
            if key in seen:
                continue
            seen.add(key)
            picked.append((addr, typ, name))
    picked.sort(key=lambda s: s[0])
    return picked


def build_tokens(texts):
    """Byte-pair encoding: returns (token strings, encoded texts)."""
    tokens = [b""] * 256
    used = set()
    for t in texts:
        used.update(t)
    for b in used:
        tokens[b] = bytes([b])
    free = [b for b in range(256) if b not in used]
    seqs = list(texts)
    counts = collections.Counter()
    for s in seqs:
        counts.update(zip(s, s[1:]))
    for tok in free:
        if not counts:
            break
        (a, b), n = counts.most_common(1)[0]
        # A token costs its text, a terminator and an index entry.
        if n < 4:
            break
        pat, rep = bytes([a, b]), bytes([tok])
        tokens[tok] = tokens[a] + tokens[b]
        for i, s in enumerate(seqs):
            if pat in s:
                counts.subtract(zip(s, s[1:]))
                s2 = s.replace(pat, rep)
                counts.update(zip(s2, s2[1:]))
                seqs[i] = s2
        counts = +counts
    return tokens, seqs


def asm_bytes(data):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("\t.byte " + ",".join(str(b) for b in data[i:i + 16]))
    return lines


def emit(symbols, out):
    texts = [(typ + name).encode() for _, typ, name in symbols]
    tokens, seqs = build_tokens(texts)

    names = bytearray()
    markers = []
    for i, s in enumerate(seqs):
        if i % 256 == 0:
            markers.append(len(names))
        s = s[:255]
        names.append(len(s))
        names.extend(s)

    table = bytearray()
    index = []
    for t in tokens:
        index.append(len(table))
        table.extend(t)
        table.append(0)
    if len(table) > 0xFFFF:
        sys.exit("kallsyms: token table too large")

    lines = ["/* Generated by tools/kallsyms.py: the kernel's symbol table. */",
             "\t.section .kallsyms,\"a\"", "\t.balign 4"]

    def label(name, align):
        lines.extend([f"\t.balign {align}", f"\t.globl {name}", f"\t.type {name}, @object", f"{name}:"])

    label("kallsyms_num_syms", 4)
    lines.append(f"\t.long {len(symbols)}")
    label("kallsyms_addresses", 4)
    for addr, _, _ in symbols:
        lines.append(f"\t.long 0x{addr:08x}")
    label("kallsyms_markers", 4)
    for m in markers:
        lines.append(f"\t.long {m}")
    label("kallsyms_token_index", 2)
    for i in range(0, 256, 16):
        lines.append("\t.short " + ",".join(str(x) for x in index[i:i + 16]))
    label("kallsyms_names", 1)
    lines.extend(asm_bytes(names))
    label("kallsyms_token_table", 1)
    lines.extend(asm_bytes(table))
    lines.append("")
    with open(out, "w") as f:
        f.write("\n".join(lines))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nm", default="llvm-nm")
    p.add_argument("--empty", action="store_true")
    p.add_argument("--check", action="store_true")
    p.add_argument("-o", "--output")
    p.add_argument("images", nargs="*")
    a = p.parse_args()

    if a.check:
        if len(a.images) != 2:
            p.error("--check takes two images")
        first, final = (code_symbols(read_symbols(a.nm, i)) for i in a.images)
        if first != final:
            diff = next((x, y) for x, y in zip(first + [None], final + [None]) if x != y)
            sys.exit(f"kallsyms: code symbols moved between the link passes: {diff}")
        return
    if not a.output:
        p.error("-o is required")
    if a.empty:
        emit([], a.output)
        return
    if len(a.images) != 1:
        p.error("one image expected")
    emit(code_symbols(read_symbols(a.nm, a.images[0])), a.output)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Write the small ELF programs of the exec test into a directory.

Each is built here, byte by byte: a good static program and a position-
independent one that exit with 42, a program whose interpreter (itself
position independent) exits with 43, and programs with one broken field
each, which exec must refuse.  usr/tests/exec_test.cpp holds the expected
outcome of every file; the names are shared.
"""
import os
import struct
import sys

ET_REL, ET_EXEC, ET_DYN = 1, 2, 3
EM_MIPS = 8
PT_LOAD, PT_INTERP, PT_MIPS_ABIFLAGS = 1, 3, 0x70000003
PF_X, PF_R = 1, 4
FLAGS_O32 = 0x70001000 | 0x1  # mips32r2, o32, noreorder
BASE = 0x00400000
CODE_OFF = 0x100
SIZE = 0x200


def code(status):
    words = [
        0x24040000 | status,  # addiu a0, zero, status
        0x24021096,           # addiu v0, zero, 4246 (exit_group)
        0x0000000C,           # syscall
        0x1000FFFF,           # b .
        0x00000000,           # nop
    ]
    return struct.pack("<5I", *words)


def elf(status=42, etype=ET_EXEC, machine=EM_MIPS, klass=1, flags=FLAGS_O32, phentsize=32, phnum=None,
        phoff=52, magic=b"\x7fELF", entry=None, interp=None, interp_size=None, load_vaddr=None,
        filesz=None, memsz=None, abiflags_size=None):
    base = 0 if etype == ET_DYN else BASE
    vaddr = base if load_vaddr is None else load_vaddr
    phdrs = []
    interp_bytes = b""
    if interp is not None:
        interp_bytes = interp
        phdrs.append((PT_INTERP, 0x180, base + 0x180, 0, interp_size if interp_size is not None else len(interp),
                      len(interp), PF_R, 1))
    if abiflags_size is not None:
        phdrs.append((PT_MIPS_ABIFLAGS, 0x1c0, base + 0x1c0, 0, abiflags_size, abiflags_size, PF_R, 8))
    phdrs.append((PT_LOAD, 0, vaddr, 0, SIZE if filesz is None else filesz, SIZE if memsz is None else memsz,
                  PF_R | PF_X, 0x1000))
    count = len(phdrs) if phnum is None else phnum
    ident = magic + bytes([klass, 1, 1, 0]) + bytes(8)
    hdr = ident + struct.pack("<HHIIIIIHHHHHH", etype, machine, 1,
                              (base + CODE_OFF) if entry is None else entry, phoff, 0, flags, 52,
                              phentsize, count, 40, 0, 0)
    body = bytearray(SIZE)
    body[0:len(hdr)] = hdr
    table = b"".join(struct.pack("<8I", *p) for p in phdrs)
    body[52:52 + len(table)] = table
    body[CODE_OFF:CODE_OFF + 20] = code(status)
    body[0x180:0x180 + len(interp_bytes)] = interp_bytes
    return bytes(body)


DIR = "/testbin/elf/"

FILES = {
    "good": elf(),
    "good-dyn": elf(etype=ET_DYN),
    "good-interp": elf(etype=ET_DYN, status=43),
    "uses-interp": elf(interp=(DIR + "good-interp").encode() + b"\0"),
    "text-interp": b"not a program: " + b"x" * 200 + b"\n",
    "bad-magic-text": elf(magic=b"XELF"),
    "bad-type-rel": elf(etype=ET_REL),
    "bad-machine": elf(machine=3),
    "bad-class64": elf(klass=2),
    "bad-abi-n32": elf(flags=FLAGS_O32 | 0x20),
    "bad-abi-eabi": elf(flags=(FLAGS_O32 & ~0xF000) | 0x3000),
    "bad-fp64": elf(flags=FLAGS_O32 | 0x200),
    "bad-phentsize": elf(phentsize=40),
    "bad-phnum-zero": elf(phnum=0),
    "bad-phnum-huge": elf(phnum=200),
    "bad-phoff-past-end": elf(phoff=0x10000),
    "interp-unterminated": elf(interp=b"/testbin/elf/good-interp"),
    "interp-too-short": elf(interp=b"/\0", interp_size=1),
    "interp-missing": elf(interp=(DIR + "none").encode() + b"\0"),
    "interp-not-elf": elf(interp=(DIR + "text-interp").encode() + b"\0"),
    "interp-wrong-machine": elf(interp=(DIR + "bad-machine").encode() + b"\0"),
    "abiflags-too-short": elf(abiflags_size=8),
    "load-in-kernel-space": elf(load_vaddr=0x80001000),
    "load-filesz-above-memsz": elf(filesz=SIZE, memsz=0x100),
    "entry-in-kernel-space": elf(entry=0x80000000),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in FILES.items():
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o755)
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(sorted(FILES)) + "\n")


if __name__ == "__main__":
    main()

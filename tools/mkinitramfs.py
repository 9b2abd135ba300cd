#!/usr/bin/env python3
"""Pack files into an initramfs: a cpio archive in the "newc" format.

  mkinitramfs.py -o out.cpio [--dir /path]... [--node /path:c|b:major:minor:mode]...
                 [--tree SOURCE_DIR=/dest [--exclude RELATIVE_PATH]...]...
                 SOURCE=/dest/path[:mode]...

--tree copies a directory tree as it is: directories, regular files with
their permission bits, and symbolic links as links.  --exclude leaves out a
path of every tree (relative to the tree, a file or a whole directory).

Directories leading to each destination are created.  Entries are written
in sorted order, owned by root, with mtime 0, so the archive is the same
for the same inputs.
"""
import argparse
import os
import stat
import sys


def header(ino, mode, nlink, size, rmaj, rmin, name):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, rmaj, rmin, len(name) + 1, 0]
    return b"070701" + b"".join(b"%08X" % f for f in fields)


def pad4(n):
    return b"\0" * ((4 - n % 4) % 4)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("-o", "--output", required=True)
    p.add_argument("--dir", action="append", default=[])
    p.add_argument("--node", action="append", default=[])
    p.add_argument("--tree", action="append", default=[])
    p.add_argument("--exclude", action="append", default=[])
    p.add_argument("files", nargs="*")
    args = p.parse_args()

    entries = {}   # path -> (mode, data, rdev major, rdev minor)

    def add_dirs(path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            entries.setdefault(d, (stat.S_IFDIR | 0o755, b"", 0, 0))

    for d in args.dir:
        d = d.strip("/")
        add_dirs(d + "/x")
        entries[d] = (stat.S_IFDIR | 0o755, b"", 0, 0)
    for n in args.node:
        path, kind, major, minor, mode = n.split(":")
        path = path.strip("/")
        add_dirs(path)
        ftype = stat.S_IFCHR if kind == "c" else stat.S_IFBLK
        entries[path] = (ftype | int(mode, 8), b"", int(major), int(minor))
    excluded = {e.strip("/") for e in args.exclude}
    for t in args.tree:
        src, _, dest = t.partition("=")
        dest = dest.strip("/")
        if not src or not os.path.isdir(src):
            sys.exit(f"mkinitramfs: bad tree {t!r}")
        for top, dirs, files in os.walk(src):
            rel_top = os.path.relpath(top, src)
            rel_top = "" if rel_top == "." else rel_top
            dirs[:] = sorted(d for d in dirs if os.path.join(rel_top, d) not in excluded)
            for name in dirs + files:
                rel = os.path.join(rel_top, name)
                if rel in excluded:
                    continue
                full = os.path.join(top, name)
                path = "/".join(x for x in (dest, rel) if x)
                add_dirs(path)
                st = os.lstat(full)
                if stat.S_ISLNK(st.st_mode):
                    entries[path] = (stat.S_IFLNK | 0o777, os.readlink(full).encode(), 0, 0)
                elif stat.S_ISDIR(st.st_mode):
                    entries[path] = (stat.S_IFDIR | stat.S_IMODE(st.st_mode), b"", 0, 0)
                elif stat.S_ISREG(st.st_mode):
                    with open(full, "rb") as fh:
                        entries[path] = (stat.S_IFREG | stat.S_IMODE(st.st_mode), fh.read(), 0, 0)
    for f in args.files:
        src, _, dest = f.partition("=")
        dest, _, mode = dest.partition(":")
        dest = dest.strip("/")
        if not src or not dest:
            sys.exit(f"mkinitramfs: bad entry {f!r}")
        add_dirs(dest)
        with open(src, "rb") as fh:
            entries[dest] = (stat.S_IFREG | int(mode or "644", 8), fh.read(), 0, 0)

    out = bytearray()
    for ino, path in enumerate(sorted(entries), start=1):
        mode, data, rmaj, rmin = entries[path]
        name = path.encode()
        nlink = 2 if stat.S_ISDIR(mode) else 1
        out += header(ino, mode, nlink, len(data), rmaj, rmin, name) + name + b"\0"
        out += pad4(len(out))
        out += data + pad4(len(data))
    trailer = b"TRAILER!!!"
    out += header(0, 0, 1, 0, 0, 0, trailer) + trailer + b"\0"
    out += pad4(len(out))
    with open(args.output, "wb") as fh:
        fh.write(out)


if __name__ == "__main__":
    main()

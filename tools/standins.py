#!/usr/bin/env python3
"""List the stand-ins still linked into the kernel images.

A stand-in is a weak definition of a service whose owner is not built yet
(include/vexor/standin.h): STANDIN(name) records `__standin_<name>` in the
unloaded .vexor.standins section.  For each image this reads `llvm-nm` and
prints one line per recorded name:

    linked   NAME   the image defines NAME weakly: the stand-in is in use
    replaced NAME   the image defines NAME strongly: the owner has landed,
                    so the stand-in and its record should go in that commit

Names that are recorded but not defined were dropped by the link (nothing
calls them).  The listing is for reading; the script passes unless an image
is missing or llvm-nm fails.
"""
import argparse
import shutil
import subprocess
import sys

MARK = "__standin_"


def symbols(elf):
    nm = shutil.which("llvm-nm") or shutil.which("llvm-nm-14") or "llvm-nm"
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    types = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            types.setdefault(parts[-1], parts[-2])
    return types


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf", nargs="+", help="kernel images (vexor.elf)")
    args = ap.parse_args()
    for elf in args.elf:
        try:
            types = symbols(elf)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"standins: {elf}: {e}", file=sys.stderr)
            return 1
        names = sorted(s[len(MARK):] for s in types if s.startswith(MARK))
        linked = [n for n in names if types.get(n) in ("W", "V", "w", "v")]
        replaced = [n for n in names if types.get(n) in ("T", "t", "D", "d", "B", "b", "R", "r")]
        print(f"{elf}: {len(linked)} stand-in(s) linked, {len(replaced)} replaced by their owners")
        for n in linked:
            print(f"  linked   {n}")
        for n in replaced:
            print(f"  replaced {n}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

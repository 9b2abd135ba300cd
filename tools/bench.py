#!/usr/bin/env python3
"""Boot the benchmark image under QEMU's instruction counting and print its figures.

Each figure is one line "bench: <name>: <value> <unit>" from the guest.
Benchmarks report numbers; they never fail on one.  A boot that does not
reach "bench: done" is an error.
"""
import argparse
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", required=True)
    p.add_argument("--append", default="")
    args = p.parse_args()
    # Under instruction counting neither the delay-loop calibration nor the
    # second CPU's start-up finishes, and the late benchmarks run after both:
    # the loop count is preset and the board runs one CPU.
    append = " ".join(w for w in ("lpj=0x100000 nosmp", args.append) if w)
    run = subprocess.run([sys.executable, os.path.join(here, "qemu-run.py"), "--build", args.build,
                          "--icount", "--expect", "bench: done", "--append", append],
                         capture_output=True, text=True)
    figures = re.findall(r"^bench: (?!done)(.*)$", run.stdout, re.M)
    for f in figures:
        print(f)
    if run.returncode != 0:
        sys.stderr.write(run.stdout)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Boots through qemu-run.py and checks that each line of the console
hand-over shows exactly once on the judged serial port: the boot console
and the real console share the UART, so a line printed by both, or by
neither, is a fault.

    serial_console_once.py LINE... -- QEMU-RUN ARGUMENTS
"""
import subprocess
import sys


def main():
    argv = sys.argv[1:]
    split = argv.index("--")
    lines, run = argv[:split], argv[split + 1:]
    proc = subprocess.run(run, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    out = proc.stdout
    sys.stdout.write(out)
    log = [l.rstrip("\r") for l in out.split("\n")]
    bad = False
    for want in lines:
        n = sum(1 for l in log if want in l)
        if n != 1:
            print(f"serial-console: '{want}' shows {n} times, expected once")
            bad = True
    return 1 if bad or proc.returncode else 0


if __name__ == "__main__":
    sys.exit(main())

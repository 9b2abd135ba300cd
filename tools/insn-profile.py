#!/usr/bin/env python3
"""Count the guest instructions of a stretch of kernel code, by function.

Boots an image halted under QEMU's gdb stub with instruction counting (as
`make bench` runs it) and one-instruction translation blocks.  gdb runs it
to a start point and on to a marker address; from the first pass of the
marker to the (units + 1)-th, QEMU's execution log records every program
counter.  Each PC is mapped to the function around it through the image's
symbols, and the counts are printed per function (with --flow also as the
sequence of function runs in order).

The defaults suit the context-switch benchmark of the bench image:
    tools/insn-profile.py --build build/emu-bench
starts once player 0 writes its start stamp after the warm-up, and one
unit runs from one entry of wake_up_process to the next: one hand-over of
the turn, that is one wake-up and one switch.  Interrupts that fall into
the stretch are counted as they are in the benchmark.

Other stretches: --start-sym / --start-watch choose where recording may
begin, --marker the function whose entry delimits one unit of work.
"""
import argparse
import bisect
import collections
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap

here = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def load_symbols(elf):
    """Sorted (address, name) of the functions of elf, names demangled."""
    nm = shutil.which("llvm-nm") or shutil.which("llvm-nm-14") or "llvm-nm"
    out = subprocess.run([nm, "-n", "--defined-only", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("t", "T", "W", "w"):
            syms.append((int(parts[0], 16), parts[2]))
    return syms


def symbol_address(elf, name):
    nm = shutil.which("llvm-nm") or "llvm-nm"
    out = subprocess.run([nm, "--defined-only", "-C", elf], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    sys.exit(f"insn-profile: no symbol {name!r} in {elf}")


# The part that runs inside gdb.  gdb only finds the start and the end;
# the PCs in between come from QEMU's execution log, which one-instruction
# blocks turn into a log of every instruction.  (Single-stepping through
# gdb stalls under instruction counting, and without it the host's clock
# floods the guest with ticks while it is stepped.)
GDB_SCRIPT = textwrap.dedent("""
    import gdb
    import time
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    for attempt in range(300):
        try:
            gdb.execute("target remote 127.0.0.1:%(port)d")
            break
        except gdb.error:
            time.sleep(0.2)
    %(start)s
    gdb.execute("continue")
    gdb.execute("delete")
    gdb.execute("break *%(marker)#x")
    gdb.execute("continue")
    gdb.execute("monitor log exec,nochain")
    gdb.execute("ignore 2 %(ignore)d")
    gdb.execute("continue")
    gdb.execute("monitor log none")
    gdb.execute("kill")
""")


def read_log(path):
    """The PCs of an execution log, one per executed block."""
    pcs = []
    pat = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")
    with open(path, errors="replace") as f:
        for line in f:
            m = pat.match(line)
            if m:
                pcs.append(int(m.group(1), 16) & 0xffffffff)
    return pcs


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="cross build directory (usually build/emu-bench)")
    p.add_argument("--append", default="lpj=0x100000 nosmp", help="kernel command-line words")
    p.add_argument("--start-watch", default="(anonymous namespace)::game",
                   help="symbol whose word at --watch-offset is watched for a write to start")
    p.add_argument("--watch-offset", type=lambda s: int(s, 0), default=12)
    p.add_argument("--start-sym", default=None, help="start at this function instead of a watchpoint")
    p.add_argument("--marker", default="wake_up_process", help="function whose entry delimits units")
    p.add_argument("--units", type=int, default=16, help="how many marker-to-marker units to record")
    p.add_argument("--flow", action="store_true", help="also print the runs of functions in order")
    p.add_argument("--timeout", type=float, default=900)
    p.add_argument("--annotate", action="append", default=[], metavar="FUNC",
                   help="print FUNC's disassembly with the count of each instruction (repeatable; "
                        "a demangled name or a part of one)")
    p.add_argument("--save", metavar="FILE", help="also write the recorded PCs to FILE")
    p.add_argument("--verbose", action="store_true", help="show what gdb says")
    args = p.parse_args()

    elf = os.path.join(args.build, "vexor.elf")
    syms = load_symbols(elf)
    addrs = [a for a, _ in syms]
    marker = symbol_address(elf, args.marker)
    if args.start_sym:
        start = f'gdb.execute("break *{symbol_address(elf, args.start_sym):#x}")'
    else:
        watch = symbol_address(elf, args.start_watch) + args.watch_offset
        start = f'gdb.execute("watch *(int *){watch:#x}")'

    port = free_port()
    with tempfile.TemporaryDirectory(prefix="vexor-prof-") as tmp:
        log = os.path.join(tmp, "exec.log")
        script = os.path.join(tmp, "run.py")
        with open(script, "w") as f:
            f.write(GDB_SCRIPT % dict(port=port, start=start, marker=marker, ignore=args.units - 1))
        qemu = subprocess.Popen([sys.executable, os.path.join(here, "qemu-run.py"), "--build", args.build,
                                 "--quiet", "--timeout", str(args.timeout), "--append", args.append,
                                 "--icount", "--qemu-arg=-singlestep", "--qemu-arg=-D", f"--qemu-arg={log}",
                                 "--qemu-arg=-S", "--qemu-arg=-gdb",
                                 f"--qemu-arg=tcp:127.0.0.1:{port}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-x", script, elf],
                           stdout=None if args.verbose else subprocess.DEVNULL,
                           stderr=None if args.verbose else subprocess.DEVNULL, timeout=args.timeout)
        finally:
            # The runner and its QEMU share their own process group.
            try:
                os.killpg(qemu.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            qemu.wait()
        pcs = read_log(log)
        # The log ends with the marker's entry that stopped the run.
        while pcs and pcs[-1] == marker:
            pcs.pop()
        if args.save:
            with open(args.save, "w") as f:
                f.writelines(f"{pc:08x}\n" for pc in pcs)
    if not pcs:
        sys.exit("insn-profile: nothing recorded")

    def func_of(pc):
        i = bisect.bisect_right(addrs, pc) - 1
        return syms[i][1] if i >= 0 else f"?{pc:#x}"

    names = [func_of(pc) for pc in pcs]
    counts = collections.Counter(names)
    total = len(pcs)
    print(f"{total} instructions over {args.units} units: {total / args.units:.1f} per unit")
    print(f"{'per unit':>9} {'share':>6}  function")
    for name, n in counts.most_common():
        print(f"{n / args.units:9.1f} {100.0 * n / total:5.1f}%  {name}")
    if args.flow:
        print("\nflow (function: instructions in this run):")
        run_name, run_len = None, 0
        for name in names + [None]:
            if name == run_name:
                run_len += 1
                continue
            if run_name is not None:
                print(f"  {run_name}: {run_len}")
            run_name, run_len = name, 1
    for want in args.annotate:
        annotate(elf, syms, pcs, want, args.units)
    return 0


def annotate(elf, syms, pcs, want, units):
    matches = [(a, n) for a, n in syms if n == want] or [(a, n) for a, n in syms if want in n]
    if not matches:
        print(f"insn-profile: no function matches {want!r}", file=sys.stderr)
        return
    addr, name = matches[0]
    nxt = next((a for a, _ in syms if a > addr), addr + 4)
    objdump = shutil.which("llvm-objdump") or "llvm-objdump"
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--triple=mipsel", "-l",
                          f"--start-address={addr:#x}", f"--stop-address={nxt:#x}", elf],
                         capture_output=True, text=True).stdout
    hits = collections.Counter(pcs)
    print(f"\n{name} (per unit, of {units}):")
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]{8}):", line)
        if m:
            n = hits.get(int(m.group(1), 16), 0)
            print(f"{n / units:6.1f} {line.strip()}" if n else f"       {line.strip()}")
        elif line.startswith(";") or line.startswith("/"):
            print(f"       {line.strip()}")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Boot the in-kernel test suite again and again beside a CPU load.

Runs N boots of tools/qemu-run.py, K at a time, while L busy loops keep
the host's CPUs occupied, the way a shared CI machine is.  Each boot is
judged as CTest judges it; the console of every failed boot is kept.
The run ends with the number of boots that passed, the longest stretch
of passes in a row, and the failed tests counted by name.  The exit
status is 0 only if every boot passed.

    tools/boot-loop.py --boots 50 --jobs 2 --load 2
    tools/boot-loop.py --boots 8 --jobs 4 --append "ktest=smp_call.*,tick.*"
"""
import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build", "emu-ktest"),
                   help="test image build directory (default build/emu-ktest)")
    p.add_argument("-n", "--boots", type=int, default=50, help="number of boots (default 50)")
    p.add_argument("-j", "--jobs", type=int, default=2, help="boots at a time (default 2)")
    p.add_argument("-l", "--load", type=int, default=2,
                   help="busy loops run beside the boots (default 2; 0 for none)")
    p.add_argument("--append", default="",
                   help="kernel command-line words (default: none, the whole suite)")
    p.add_argument("--timeout", type=float, default=900.0,
                   help="time-out of one boot in seconds (default 900, as the whole-suite case)")
    p.add_argument("--logs", default=None,
                   help="directory for the consoles of failed boots (default: a new one in /tmp)")
    p.add_argument("--host-cpus", default=None, metavar="LIST",
                   help="run boots and load on these host CPUs only, e.g. 6,7 for a two-core "
                        "machine like CI's")
    p.add_argument("--keep", action="store_true", help="keep the consoles of passed boots too")
    p.add_argument("--stop", action="store_true", help="stop starting boots after the first failure")
    p.add_argument("--qemu-run-arg", action="append", default=[],
                   help="extra argument for tools/qemu-run.py (repeatable)")
    return p.parse_args()


def busy_loops(n):
    """Starts n processes that spin on a CPU each; the caller ends them."""
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
            for _ in range(n)]


def end_all(procs):
    """Ends each process with its process group (a boot's QEMU with its runner)."""
    for p in procs:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    for p in procs:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


FAIL_LINE = re.compile(r"^(?:ktest: FAIL (\S+)|qemu-run: FAILED: (.*))$", re.M)


def failures_of(out):
    """Names the failed tests of a boot's output, or the runner's reason."""
    tests = []
    reasons = []
    for m in FAIL_LINE.finditer(out):
        if m.group(1):
            tests.append(m.group(1))
        elif not m.group(2).startswith("ktest: FAIL") and "test(s) failed" not in m.group(2):
            reasons.append(m.group(2).strip())
    if tests:
        # The runner's summary and exit status only repeat the failed tests.
        reasons = [r for r in reasons if not r.startswith("exit status")]
    return tests + reasons or ["(no reason printed)"]


def main():
    args = parse_args()
    if args.boots < 1 or args.jobs < 1 or args.load < 0:
        sys.exit("boot-loop: --boots and --jobs must be positive, --load not negative")
    if args.host_cpus:
        # Inherited by every boot and busy loop started from here on.
        os.sched_setaffinity(0, {int(c) for c in args.host_cpus.split(",")})
    logs = args.logs or tempfile.mkdtemp(prefix="vexor-boot-loop-")
    os.makedirs(logs, exist_ok=True)
    cmd = [sys.executable, os.path.join(HERE, "qemu-run.py"), "--build", args.build, "--ktest",
           "--timeout", str(args.timeout)]
    if args.append:
        cmd += ["--append", args.append]
    cmd += args.qemu_run_arg

    lock = threading.Lock()
    results = {}          # boot number -> list of failures (empty when it passed)
    next_boot = [0]
    stopping = [False]
    running = {}          # boot number -> Popen, to end them on interrupt

    def worker():
        while True:
            with lock:
                if next_boot[0] >= args.boots or stopping[0]:
                    return
                i = next_boot[0]
                next_boot[0] += 1
            start = time.monotonic()
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, cwd=ROOT, start_new_session=True)
            with lock:
                running[i] = proc
            out = proc.communicate()[0].decode("utf-8", "replace")
            secs = time.monotonic() - start
            failed = [] if proc.returncode == 0 else failures_of(out)
            with lock:
                del running[i]
                if failed and stopping[0] and not args.stop:
                    return          # ended by an interrupt, not judged
                results[i] = failed
                path = os.path.join(logs, f"boot-{i + 1:03d}.log")
                if failed or args.keep:
                    with open(path, "w") as f:
                        f.write(out)
                if failed:
                    print(f"boot {i + 1}/{args.boots}: FAILED in {secs:.0f} s: "
                          f"{', '.join(failed)} (console in {path})", flush=True)
                    if args.stop:
                        stopping[0] = True
                else:
                    print(f"boot {i + 1}/{args.boots}: passed in {secs:.0f} s", flush=True)

    print(f"boot-loop: {args.boots} boots, {args.jobs} at a time, {args.load} busy loops; "
          f"failed consoles go to {logs}", flush=True)
    def interrupted(signum, frame):
        raise KeyboardInterrupt

    # Started in the background, a shell leaves SIGINT ignored: both end the run.
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    load = busy_loops(args.load)
    threads = [threading.Thread(target=worker) for _ in range(min(args.jobs, args.boots))]
    started = time.monotonic()
    try:
        for t in threads:
            t.start()
        for t in threads:
            while t.is_alive():
                t.join(timeout=1)
    except KeyboardInterrupt:
        with lock:
            stopping[0] = True
            end_all(list(running.values()))
        for t in threads:
            t.join()
    finally:
        end_all(load)

    ran = [results[i] for i in sorted(results)]
    passed = sum(1 for r in ran if not r)
    best = streak = 0
    for r in ran:
        streak = 0 if r else streak + 1
        best = max(best, streak)
    counts = collections.Counter(name for r in ran for name in r)
    print(f"boot-loop: {passed} of {len(ran)} boots passed, {best} in a row at most, "
          f"in {time.monotonic() - started:.0f} s")
    for name, n in counts.most_common():
        print(f"boot-loop:   {n} x {name}")
    return 0 if ran and passed == len(ran) == args.boots else 1


if __name__ == "__main__":
    sys.exit(main())

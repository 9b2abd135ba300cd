#!/bin/bash
# The test image's process 1 (usr/testinit.cpp) run on this host under
# QEMU's user-mode emulation over programs that misbehave: every misdeed
# is one failure of its program, the cases they did pass are counted, and
# the run goes on to its closing line.
#   testinit_test.sh CROSS_BUILD_DIR
set -euo pipefail
usr=$(cd "$1/usr" && pwd)
d=$(mktemp -d)
mkdir "$d/tests"
trap 'rm -rf "$d"' EXIT
for name in crash good hang silent unclosed; do
  ln -s "$usr/init-fixture" "$d/tests/$name"
done
status=0
qemu-mipsel "$usr/testinit" "$d/tests" "$(command -v qemu-mipsel)" 2 > "$d/out.txt" 2>&1 || status=$?
cat "$d/out.txt"
expect() { grep -qxF "$1" "$d/out.txt" || { echo "testinit_test: missing line: $1"; exit 1; }; }
expect "utest: FAIL crash (killed by signal 11)"
expect "utest: FAIL hang (no end after 2 s)"
expect "utest: FAIL silent (exit status 3)"
expect "utest: FAIL unclosed (no closing line)"
expect "utest: ok good.second"
# Passed: one case each of crash, hang and unclosed, two of good.
[ "$(tail -n 1 "$d/out.txt")" = "utest: 5 passed, 4 failed" ] || { echo "testinit_test: wrong closing line"; exit 1; }
[ "$status" = 1 ] || { echo "testinit_test: exit status $status, expected 1"; exit 1; }
# Not process 1: it exits instead of powering off.
# A share of the programs: every second one from the second on (good, silent), in name order.
status=0
utest_shard=1/2 qemu-mipsel "$usr/testinit" "$d/tests" "$(command -v qemu-mipsel)" 2 > "$d/out.txt" 2>&1 || status=$?
cat "$d/out.txt"
expect "utest: shard 1 of 2"
expect "utest: ok good.second"
expect "utest: FAIL silent (exit status 3)"
if grep -q "crash\|hang\|unclosed" "$d/out.txt"; then echo "testinit_test: a program outside the share ran"; exit 1; fi
[ "$(tail -n 1 "$d/out.txt")" = "utest: 2 passed, 1 failed" ] || { echo "testinit_test: wrong closing line of the share"; exit 1; }
# A malformed share is ignored: the whole suite runs.
utest_shard=2/2 qemu-mipsel "$usr/testinit" "$d/tests" "$(command -v qemu-mipsel)" 2 > "$d/out.txt" 2>&1 || true
[ "$(tail -n 1 "$d/out.txt")" = "utest: 5 passed, 4 failed" ] || { echo "testinit_test: a malformed share was not ignored"; exit 1; }
echo "testinit_test: ok"

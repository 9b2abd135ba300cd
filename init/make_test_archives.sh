#!/bin/bash
# Builds the archives the unpacker's tests read, with the host's cpio in
# the newc format, into the directory given.  Device nodes need root, as
# the build runs here.
set -euo pipefail
out=$1
rm -rf "$out/tree" "$out/outside"
mkdir -p "$out/tree" "$out/outside"
cd "$out/tree"

mkdir -p etc/sub bin
chmod 0750 etc/sub
printf 'hello from the archive\n' > etc/motd
head -c 10000 /dev/zero | tr '\0' 'v' > bin/big
printf 'shared body\n' > etc/one
ln etc/one etc/two
ln etc/one bin/three
ln -s ../etc/motd bin/motd-link
ln -s /etc/sub bin/abs-link
chmod 4755 bin/big
mknod dev-console c 5 1
chmod 0600 dev-console
mknod dev-blk b 8 1
mkfifo fifo
touch -h -d @1000000000 bin/motd-link
touch -d @1234567890 etc/motd etc/sub
chown 12:34 etc/motd

# Entries in the order find gives, directories before their contents.
find . -mindepth 1 -print0 | LC_ALL=C sort -z | cpio -o -0 -H newc --quiet > "$out/good.cpio"
# The same archive with the checksum variant, cut short, and two archives one after the other.
find . -mindepth 1 -print0 | LC_ALL=C sort -z | cpio -o -0 -H crc --quiet > "$out/crc.cpio"
head -c $(( $(stat -c %s "$out/good.cpio") / 2 )) "$out/good.cpio" > "$out/truncated.cpio"
printf 'second\n' > second
{ cat "$out/good.cpio"; head -c 512 /dev/zero; printf 'second\n' | cpio -o -H newc --quiet; } > "$out/concat.cpio"
rm second

# Names that leave the directory they are unpacked in.
printf 'outside\n' > "$out/outside/escape"
mkdir -p inner
printf 'inner\n' > inner/file
printf 'inner/file\n../outside/escape\n' | cpio -o -H newc --quiet > "$out/dotdot.cpio"
printf 'inner/file\n%s\n' "$out/outside/escape" | cpio -o -H newc --quiet > "$out/absolute.cpio"
# A link to a directory outside, then a name through it.
mkdir -p via
ln -s .. via/up
printf 'via\nvia/up\n' | cpio -o -H newc --quiet > "$out/link1.cpio"
rm via/up
mkdir via/up
printf 'x\n' > via/up/escape2
printf 'via/up/escape2\n' | cpio -o -H newc --quiet > "$out/link2.cpio"
cat "$out/link1.cpio" "$out/link2.cpio" > "$out/through-link.cpio"

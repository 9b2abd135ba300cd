#!/bin/bash
# The initramfs packer against the real cpio: what it packs, cpio unpacks
# identically, with modes, directories and device nodes.
set -euo pipefail
tools=$(cd "$(dirname "$0")/../tools" && pwd)
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
mkdir -p "$d/src"
printf 'hello\n' > "$d/src/a"
head -c 4099 /dev/urandom > "$d/src/odd"
: > "$d/src/empty"
python3 "$tools/mkinitramfs.py" -o "$d/out.cpio" --dir /dev --node /dev/console:c:5:1:0600 \
  "$d/src/a=/a:0644" "$d/src/odd=/deep/er/odd:0755" "$d/src/empty=/empty"
mkdir "$d/x"
(cd "$d/x" && cpio -idmu --quiet < "$d/out.cpio")
cmp "$d/src/a" "$d/x/a"
cmp "$d/src/odd" "$d/x/deep/er/odd"
cmp "$d/src/empty" "$d/x/empty"
[ "$(stat -c %a "$d/x/deep/er/odd")" = 755 ]
[ -d "$d/x/deep/er" ]
listing=$(cpio -itv --quiet < "$d/out.cpio")
grep -q 'crw-------.*5, *1.*dev/console' <<<"$listing"
# Same inputs, same archive.
python3 "$tools/mkinitramfs.py" -o "$d/again.cpio" --dir /dev --node /dev/console:c:5:1:0600 \
  "$d/src/a=/a:0644" "$d/src/odd=/deep/er/odd:0755" "$d/src/empty=/empty"
cmp "$d/out.cpio" "$d/again.cpio"
# A tree goes in as it is: links stay links, modes stay, excluded paths stay out.
mkdir -p "$d/tree/usr/bin" "$d/tree/usr/share/doc" "$d/tree/etc"
printf 'prog\n' > "$d/tree/usr/bin/prog"; chmod 0750 "$d/tree/usr/bin/prog"
printf 'doc\n' > "$d/tree/usr/share/doc/x"
printf 'keep\n' > "$d/tree/etc/keep"; printf 'drop\n' > "$d/tree/etc/drop"
ln -s usr/bin "$d/tree/bin"
python3 "$tools/mkinitramfs.py" -o "$d/tree.cpio" --tree "$d/tree=/root" \
  --exclude usr/share --exclude etc/drop "$d/src/a=/a"
mkdir "$d/t"
(cd "$d/t" && cpio -idmu --quiet < "$d/tree.cpio")
[ "$(readlink "$d/t/root/bin")" = usr/bin ]
cmp "$d/tree/usr/bin/prog" "$d/t/root/bin/prog"
[ "$(stat -c %a "$d/t/root/usr/bin/prog")" = 750 ]
cmp "$d/tree/etc/keep" "$d/t/root/etc/keep"
[ ! -e "$d/t/root/usr/share" ] && [ ! -e "$d/t/root/etc/drop" ]
cmp "$d/src/a" "$d/t/a"
echo "mkinitramfs: ok"

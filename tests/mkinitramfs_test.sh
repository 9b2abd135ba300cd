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
echo "mkinitramfs: ok"

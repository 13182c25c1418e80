#!/usr/bin/env bash
# Builds the Debian package from this build (as the README says) into a
# scratch directory and checks what it installs and what it needs.
set -euo pipefail
build_dir=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/vexa_*_amd64.deb)
listing=$(dpkg-deb -c "$deb")
fail=0
for path in ./opt/Vexa/bin/VexaMain ./opt/Vexa/bin/vexa ./lib/systemd/system/vexa.service \
            ./opt/Vexa/policy/.cache/ ./opt/Vexa/compliance/log/ ./opt/Vexa/log/ ./usr/bin/vexa; do
  grep -q " $path\( \|$\)" <<<"$listing" || { echo "missing from the package: $path"; fail=1; }
done
for path in ./etc/ ./usr/local/; do
  if grep -q " $path" <<<"$listing"; then echo "the package must not install $path"; fail=1; fi
done
grep -q '^lrwxrwxrwx .* ./usr/bin/vexa -> /opt/Vexa/bin/vexa$' <<<"$listing" || { echo "usr/bin/vexa is not the link"; fail=1; }
info=$(dpkg-deb -I "$deb")
for field in 'Package: vexa' 'Depends: systemd' 'libgrpc++'; do
  grep -q "$field" <<<"$info" || { echo "control lacks: $field"; fail=1; }
done
for script in postinst prerm postrm; do
  grep -q " $script " <<<"$info" || { echo "control lacks the $script script"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "the package is complete"
exit "$fail"

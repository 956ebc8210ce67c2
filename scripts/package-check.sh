#!/usr/bin/env bash
# Builds the Debian package from a finished build directory (default: build) and checks it:
# the files `cmake --install` lays out, the package's files, conffiles and Depends, that the
# packaged binary runs, `systemd-analyze verify` on the unit and its sandboxing score from
# `systemd-analyze security`. Needs no running systemd: the unit is checked offline, as a copy
# whose ExecStart points at the binary unpacked from the package.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
# Exposure above this fails the check, so a weakened sandbox cannot go unnoticed. In tenths,
# as systemd-analyze takes it: 15 is an overall exposure level of 1.5.
max_exposure=${MAX_EXPOSURE:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package-check: $*" >&2; exit 1; }

unit=usr/lib/systemd/system/vantrelle-sync.service
expected=(usr/bin/vantrelle-sync "$unit" etc/vantrelle-sync/env usr/share/doc/vantrelle-sync/README.md)

# A Debian package lives under /usr, whatever prefix the build directory had before.
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null

# cmake --install
DESTDIR="$work/install" cmake --install "$build" >/dev/null
for f in "${expected[@]}"; do [ -f "$work/install/$f" ] || fail "cmake --install did not put /$f"; done

# cpack -G DEB
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/package/vantrelle-sync_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no package in $build/package"
deb=${debs[0]}
echo "package: $deb"

contents=$(dpkg-deb -c "$deb")
for f in "${expected[@]}"; do
  grep -q " \./$f\$" <<<"$contents" || fail "package lacks /$f"
done
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/vantrelle-sync$' <<<"$contents" \
  || fail "binary is not root-owned 0755"
grep -Eq '^-rw------- root/root .* \./etc/vantrelle-sync/env$' <<<"$contents" \
  || fail "env file (it holds secrets) is not root-owned 0600"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/vantrelle-sync/env \
  || fail "/etc/vantrelle-sync/env is not a conffile"

# Every shared library the binary needs comes from a package named in Depends.
dpkg-deb -x "$deb" "$work/root"
binary="$work/root/usr/bin/vantrelle-sync"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The package names in Depends, one a line, without versions; alternatives count each.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g' | grep -v '^$')
depended_on() {  # LIB: fails unless the package that provides LIB is in Depends
  local lib=$1 owner names name found=""
  owner=$(dpkg -S "*/$lib" 2>/dev/null | grep -v -- '-dev' | head -n1 | cut -d: -f1) \
    || true
  [ -n "$owner" ] || fail "no installed package provides $lib"
  # A library package may be depended on by a virtual name it provides (libspdlog1.10-fmt9).
  names="$owner $(dpkg-query -W -f='${Provides}' "$owner" | sed 's/([^)]*)//g; s/,/ /g')"
  for name in $names; do
    grep -Fxq -- "$name" <<<"$depends_names" && found=$name
  done
  [ -n "$found" ] || fail "$lib comes from $owner, which Depends lacks"
}
for lib in $(objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}'); do
  depended_on "$lib"
done
# The allocator it is built for (core/allocator.hpp): linked, so in Depends by the loop above.
objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}' | grep -Fxq libjemalloc.so.2 ||
  fail "the binary is not linked with jemalloc"
# And the libraries it opens at run time, which are not NEEDED: their sonames are in the
# binary as text (the loaders of providers/ and store/).
for lib in libcurl.so.4 libpq.so.5; do
  objdump -p "$binary" | awk '$1 == "NEEDED" {print $2}' | grep -Fxq "$lib" &&
    fail "$lib is linked, not opened at run time"
  grep -Fq "$lib" "$binary" || fail "the binary does not name $lib"
  depended_on "$lib"
done

# The packaged (stripped) binary loads and runs: a wrong argument is answered with status 2.
status=0
"$binary" no-such-command 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "packaged binary answered a wrong argument with status $status"

# The unit as packaged, with ExecStart pointed at the unpacked binary so verify can check it.
grep -qx 'ExecStart=/usr/bin/vantrelle-sync' "$work/root/$unit" || fail "ExecStart is not /usr/bin/vantrelle-sync"
grep -qx 'EnvironmentFile=/etc/vantrelle-sync/env' "$work/root/$unit" || fail "unit does not read /etc/vantrelle-sync/env"
# The settings the service's operation relies on, which the score alone would not miss: the
# stop (SIGTERM, then 10 s of grace and the store's close before a SIGKILL), the state
# directory the database lives in, the journal.
for line in 'KillSignal=SIGTERM' 'TimeoutStopSec=20s' 'StateDirectory=vantrelle-sync' \
            'Environment=SYNC_DB=%S/vantrelle-sync/sync.db' 'StandardError=journal' \
            'DynamicUser=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' \
            'NoNewPrivileges=yes' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
            'SystemCallFilter=@system-service' 'CapabilityBoundingSet='; do
  grep -qxF -- "$line" "$work/root/$unit" || fail "unit lacks $line"
done
mkdir "$work/unit"
sed "s#^ExecStart=/usr/bin/#ExecStart=$work/root/usr/bin/#" "$work/root/$unit" \
  > "$work/unit/vantrelle-sync.service"
verify=$(systemd-analyze verify "$work/unit/vantrelle-sync.service" 2>&1) \
  || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
echo "systemd-analyze verify: ok"

security=$(systemd-analyze security --offline=true --threshold="$max_exposure" \
  "$work/unit/vantrelle-sync.service" 2>&1) || {
  echo "$security" >&2
  fail "sandboxing exposure above $max_exposure tenths"
}
echo "systemd-analyze security: $(grep -o 'Overall exposure level.*' <<<"$security")"
echo "package-check: ok"

#!/usr/bin/env bash
# package_test.sh BUILD: makes the Debian packages of BUILD (already built)
# with cpack and checks them without touching the machine's dpkg database:
# names, versions, dependencies (dpkg-shlibdeps) and contents; unpacked with
# dpkg -x into a scratch root, the tools run and their man pages render from
# there, and the consumer builds against the unpacked dev package and runs
# against the unpacked vkey. Lintian errors fail the test; its warnings are
# printed.
name=package_test  # used by common.sh
# shellcheck source=tests/install/common.sh
source "$(dirname "$0")/common.sh"
build=$(cd "${1:?usage: package_test.sh BUILD}" && pwd)

debs="$scratch/debs"
step "cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$debs" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack"; }
arch=$(dpkg --print-architecture)
debver="$version-1"
lib_deb="$debs/libskf-vt0_${debver}_$arch.deb"
dev_deb="$debs/libskf-vt-dev_${debver}_$arch.deb"
tools_deb="$debs/skf-vt-tools_${debver}_$arch.deb"
for d in "$lib_deb" "$dev_deb" "$tools_deb"; do [ -f "$d" ] || fail "not made: $d ($(ls "$debs"))"; done

field() { dpkg-deb --field "$1" "$2"; }
# has_dep DEB PACKAGE: PACKAGE is among DEB's Depends.
has_dep() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//' | grep -q "^$2\( \|$\)"; }

step "package fields and dependencies"
for d in "$lib_deb:libskf-vt0" "$dev_deb:libskf-vt-dev" "$tools_deb:skf-vt-tools"; do
    [ "$(field "${d%%:*}" Package)" = "${d##*:}" ] || fail "${d%%:*} is not package ${d##*:}"
    [ "$(field "${d%%:*}" Version)" = "$debver" ] || fail "${d##*:} version is not $debver"
    [ -n "$(field "${d%%:*}" Maintainer)" ] || fail "${d##*:} has no Maintainer"
done
# What dpkg-shlibdeps found the library and the programs linked to.
for dep in libc6 libssl3 libhidapi-hidraw0 libudev1 libstdc++6; do
    has_dep "$lib_deb" "$dep" || fail "libskf-vt0 does not depend on $dep: $(field "$lib_deb" Depends)"
done
for dep in libc6 libssl3 libstdc++6; do
    has_dep "$tools_deb" "$dep" || fail "skf-vt-tools does not depend on $dep: $(field "$tools_deb" Depends)"
done
field "$dev_deb" Depends | tr ',' '\n' | grep -qx " *libskf-vt0 (= $debver)" ||
    fail "libskf-vt-dev does not depend on libskf-vt0 (= $debver): $(field "$dev_deb" Depends)"
field "$tools_deb" Depends | tr ',' '\n' | grep -qx " *libskf-vt0 (= $debver)" ||
    fail "skf-vt-tools does not depend on libskf-vt0 (= $debver): $(field "$tools_deb" Depends)"
dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./shlibs 2>/dev/null | grep -qx "libSKF_VT 0 libskf-vt0 (= $debver)" ||
    fail "libskf-vt0 has no shlibs entry for libSKF_VT.so.0"

step "package contents"
# contents DEB: the paths it holds, one a line, without the leading ".".
contents() { dpkg-deb --contents "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
# holds DEB REGEX...: every REGEX matches a path of DEB.
holds() {
    local deb=$1 list; shift
    list=$(contents "$deb")
    for re in "$@"; do grep -qE "^$re\$" <<<"$list" || fail "$(basename "$deb") holds no $re"; done
}
lacks() {
    local deb=$1 list; shift
    list=$(contents "$deb")
    for re in "$@"; do ! grep -qE "^$re\$" <<<"$list" || fail "$(basename "$deb") should not hold $re"; done
}
lib='/usr/lib(/[a-z0-9_-]+-linux-gnu[a-z0-9_]*)?'
holds "$lib_deb" "$lib/libSKF_VT\\.so\\.$version" "$lib/libSKF_VT\\.so\\.0" /usr/lib/udev/rules.d/60-skf-vt.rules \
    /usr/share/doc/libskf-vt0/copyright
lacks "$lib_deb" "$lib/libSKF_VT\\.so" /usr/include/skf.h
holds "$dev_deb" "$lib/libSKF_VT\\.so" /usr/include/skf.h "$lib/pkgconfig/skf_vt\\.pc" \
    "$lib/cmake/SKF_VT/SKF_VTConfig\\.cmake" "$lib/cmake/SKF_VT/SKF_VTConfigVersion\\.cmake" \
    "$lib/cmake/SKF_VT/SKF_VTTargets\\.cmake"
lacks "$dev_deb" "$lib/libSKF_VT\\.so\\.0" "$lib/libSKF_VT\\.so\\.$version"
holds "$tools_deb" /usr/bin/skftool /usr/bin/vkey /usr/share/man/man1/vkey\\.1\\.gz
if [ -f "$top/tools/skftool/skftool.1" ]; then holds "$tools_deb" /usr/share/man/man1/skftool\\.1\\.gz; fi
if [ -f "$top/tools/skftool/skftool.bash-completion" ]; then
    holds "$tools_deb" /usr/share/bash-completion/completions/skftool
fi

step "unpacked into a scratch root"
root="$scratch/root"
for d in "$lib_deb" "$dev_deb" "$tools_deb"; do dpkg -x "$d" "$root"; done
pc=$(find "$root" -name skf_vt.pc)
libdir=$(dirname "$(dirname "$pc")")
grep -qx 'prefix=/usr' "$pc" || fail "the packaged skf_vt.pc does not name /usr"
LD_LIBRARY_PATH=$libdir "$root/usr/bin/skftool" --help >"$scratch/skftool-help" || fail "skftool --help"
grep -qi usage "$scratch/skftool-help" || fail "skftool --help printed no usage"
"$root/usr/bin/vkey" --help | grep -q -- '--state' || fail "vkey --help"
for page in vkey skftool; do
    f="$root/usr/share/man/man1/$page.1.gz"
    if [ "$page" = skftool ] && [ ! -f "$top/tools/skftool/skftool.1" ]; then
        step "skftool.1 is not in this tree: its page is not rendered"
        continue
    fi
    warnings=$(MANWIDTH=80 man -l --warnings "$f" 2>&1 >"$scratch/$page.txt") || fail "man -l $page.1.gz"
    [ -z "$warnings" ] || fail "man -l $page.1.gz warns: $warnings"
    grep -q "^NAME" "$scratch/$page.txt" && grep -q "$page" "$scratch/$page.txt" || fail "$page.1.gz renders no NAME"
done

step "consumer built against the unpacked dev package, run against the unpacked vkey"
export PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH=""
build_pkgconfig "$scratch/consumer-pc" "$libdir"
check_loads "$scratch/consumer-pc" "$libdir"
build_cmake "$scratch/consumer-cmake" "$root/usr"
check_loads "$scratch/consumer-cmake" "$libdir"
start_vkey "$root/usr/bin/vkey"
run_consumer "$scratch/consumer-pc"
run_consumer "$scratch/consumer-cmake"
stop_vkey

if command -v lintian >/dev/null; then
    step "lintian"
    # Exit status 0 no tag above the fail level, 1 some, 2 or more lintian failed.
    rc=0; lintian --tag-display-limit 0 "$lib_deb" "$dev_deb" "$tools_deb" >"$scratch/lintian.log" 2>&1 || rc=$?
    [ "$rc" -le 1 ] || { cat "$scratch/lintian.log" >&2; fail "lintian did not run (exit status $rc)"; }
    grep -E '^[WI]: ' "$scratch/lintian.log" | sed "s/^/$name: lintian /" || true
    if grep -qE '^E: ' "$scratch/lintian.log"; then
        grep -E '^E: ' "$scratch/lintian.log" >&2
        fail "lintian reports errors"
    fi
else
    fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi
step "ok"

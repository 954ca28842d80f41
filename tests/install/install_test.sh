#!/usr/bin/env bash
# install_test.sh BUILD: installs BUILD (already built) into a temporary
# prefix and uses it as an application developer would: the consumer built
# with pkg-config and with find_package(SKF_VT), both checked to load the
# installed library and run against a vkey from the installed tree; the
# installed skftool reads the key; the README's SM2 example compiles as C
# against the installed skf.h and links against the installed library.
name=install_test  # used by common.sh
# shellcheck source=tests/install/common.sh
source "$(dirname "$0")/common.sh"
build=$(cd "${1:?usage: install_test.sh BUILD}" && pwd)

prefix="$scratch/prefix"
step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install"; }

pc=$(find "$prefix" -name skf_vt.pc)
[ -n "$pc" ] || fail "no skf_vt.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$libdir/libSKF_VT.so.$version" include/skf.h bin/skftool bin/vkey \
         "$libdir/cmake/SKF_VT/SKF_VTConfig.cmake" "$libdir/cmake/SKF_VT/SKF_VTConfigVersion.cmake" \
         "$libdir/cmake/SKF_VT/SKF_VTTargets.cmake" lib/udev/rules.d/60-skf-vt.rules share/man/man1/vkey.1.gz; do
    case $f in /*) ;; *) f="$prefix/$f" ;; esac
    [ -f "$f" ] || fail "not installed: $f"
done
[ "$(readlink "$libdir/libSKF_VT.so.0")" = "libSKF_VT.so.$version" ] || fail "libSKF_VT.so.0 does not link to libSKF_VT.so.$version"
[ "$(readlink "$libdir/libSKF_VT.so")" = "libSKF_VT.so.0" ] || fail "libSKF_VT.so does not link to libSKF_VT.so.0"
objdump -p "$libdir/libSKF_VT.so.$version" | grep -qE '^ +SONAME +libSKF_VT\.so\.0$' || fail "soname is not libSKF_VT.so.0"
if [ -f "$top/tools/skftool/skftool.1" ]; then
    [ -f "$prefix/share/man/man1/skftool.1.gz" ] || fail "skftool.1 not installed"
fi
if [ -f "$top/tools/skftool/skftool.bash-completion" ]; then
    [ -f "$prefix/share/bash-completion/completions/skftool" ] || fail "skftool's completion not installed"
fi
[ ! -e "$prefix/share/doc" ] || fail "the packages' copyright files went into a plain install"
for f in "$libdir/libSKF_VT.so.$version" "$prefix/bin/skftool" "$prefix/bin/vkey"; do
    ! readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)' || fail "$f carries a run path (the build folder's?)"
done
grep -qx "prefix=$prefix" "$pc" || fail "skf_vt.pc does not name the prefix $prefix: $(head -1 "$pc")"

export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_LIBDIR="$libdir/pkgconfig"
step "consumer built with pkg-config --cflags --libs skf_vt ($(pkg-config --cflags --libs skf_vt))"
build_pkgconfig "$scratch/consumer-pc" "$libdir"
check_loads "$scratch/consumer-pc" "$libdir"
step "consumer built with find_package(SKF_VT $version)"
build_cmake "$scratch/consumer-cmake" "$prefix"
check_loads "$scratch/consumer-cmake" "$libdir"

step "README's SM2 signing example compiles as C against the installed skf.h"
example=$(awk '/<!-- sm2-sign-example -->/ { on = 1; next } on && /^```c/ { body = 1; next }
               body && /^```/ { exit } body { print }' "$top/README.md")
[ "$(grep -c 'SKF_' <<<"$example")" -ge 5 ] || fail "README has no SM2 signing example after <!-- sm2-sign-example -->"
{
    echo '#include <skf.h>'
    echo 'ULONG readme_example(char *pin);'
    echo 'ULONG readme_example(char *pin) {'
    echo "$example"
    echo '    return SAR_OK;'
    echo '}'
    echo 'int main(int argc, char **argv) { return argc > 5 ? (int)readme_example(argv[1]) : 0; }'
} >"$scratch/example.c"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$scratch/example" "$scratch/example.c" $(pkg-config --cflags --libs skf_vt) ||
    fail "README's example does not compile: $scratch/example.c"

step "README's and docs' links to files of the tree lead to files"
for md in "$top/README.md" "$top"/docs/*.md; do
    for link in $(grep -oE '\]\([^)#:]+(#[^)]*)?\)' "$md" | sed -E 's/^\]\(//; s/[#)].*$//'); do
        [ -e "$(dirname "$md")/$link" ] || fail "$(basename "$md") links to $link, which does not exist"
    done
done

step "both consumers against the installed vkey"
start_vkey "$prefix/bin/vkey"
run_consumer "$scratch/consumer-pc"
run_consumer "$scratch/consumer-cmake"

step "installed skftool reads the key"
LD_LIBRARY_PATH=$libdir check_loads "$prefix/bin/skftool" "$libdir"
out=$(LD_LIBRARY_PATH=$libdir "$prefix/bin/skftool" list) || fail "installed skftool list failed"
grep -q 0123456789abcdef <<<"$out" || fail "installed skftool list shows no serial: $out"
stop_vkey
step "ok"

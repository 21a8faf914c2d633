#!/usr/bin/env bash
# The Debian package, built from this build tree by CPack and checked without
# installing it: its Depends come from the libraries the program links and
# resolve from the archive on an empty system (apt simulation), the program
# unpacked into a scratch root answers the command line without a terminal,
# and its manual page renders without warnings and lists the keys, OSC
# addresses and variables the README lists. Also `cmake --install`.
source "$(dirname "$0")/lib.sh"
export LC_ALL=C.UTF-8 MANWIDTH=120 MANPAGER=cat

pkgdir=$E2E_DIR/pkg
if ! cpack -G DEB --config "$E2E_BUILD/CPackConfig.cmake" -B "$pkgdir" > "$E2E_DIR/cpack.log" 2>&1; then
  cat "$E2E_DIR/cpack.log" >&2
  bad "cpack builds the package"
  finish
  exit 1
fi
debs=("$pkgdir"/tavrin_*.deb)
check "one package built" test "${#debs[@]}" -eq 1 -a -f "${debs[0]}"
deb=${debs[0]}

# --- control fields ---------------------------------------------------------
version=$(dpkg-deb -f "$deb" Version)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
check "package name" test "$(dpkg-deb -f "$deb" Package)" = tavrin
check "architecture is this machine's" test "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)"
check "Depends names PipeWire's client library" grep -qE '(^|, )libpipewire-0\.3-0( |,|$)' <<< "$depends"
check "Depends names no development package" bash -c '! grep -qE -- "-dev( |,|$)" <<< "$1"' _ "$depends"

contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for f in ./usr/bin/tavrin ./usr/share/man/man1/tavrin.1.gz; do
  check "package holds $f" grep -qxF "$f" <<< "$contents"
done

# --- unpacked, not installed -------------------------------------------------
root=$E2E_DIR/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/tavrin

# Every shared library the program needs comes with the package: the owner
# of its file is named in Depends, or provides a name there, or is a direct
# dependency of a package there (libtag1v5 -> libtag1v5-vanilla). That is what
# makes `apt-get install ./tavrin_*.deb` pull them in.
names() { tr ',|' '\n\n' | sed -E 's/\(.*\)//; s/:[a-z0-9]+//; s/ //g' | grep -v '^$' || true; }
dep_names=$(names <<< "$depends")
pulled_in() {  # pulled_in PACKAGE
  local n
  grep -qxF "$1" <<< "$dep_names" && return 0
  for n in $(dpkg-query -W -f='${Provides}' "$1" | names); do grep -qxF "$n" <<< "$dep_names" && return 0; done
  for n in $dep_names; do
    dpkg-query -W -f='${Depends}' "$n" 2> /dev/null | names | grep -qxF "$1" && return 0
  done
  return 1
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}')
check "the program links shared libraries" test -n "$needed"
for soname in $needed; do
  owner=$(dpkg -S "*/$multiarch/$soname" 2> /dev/null | grep -v "^diversion" | head -n 1 | cut -d: -f1)
  if [ -z "$owner" ]; then
    bad "$soname is owned by a package"
  else
    check "$soname ($owner) comes with Depends" pulled_in "$owner"
  fi
done

# As on a machine with nothing installed: apt must find every dependency in
# the archive this machine knows (a simulation; nothing is installed).
if compgen -G "/var/lib/apt/lists/*_Packages*" > /dev/null; then
  : > "$E2E_DIR/empty-status"
  check "apt resolves the package from nothing" bash -c \
    'apt-get -s -q -o Dir::State::status="$1" install "$2" > "$3" 2>&1 && grep -q "^Inst tavrin " "$3"' \
    _ "$E2E_DIR/empty-status" "$deb" "$E2E_DIR/apt.log"
  grep -E "^[0-9]+ upgraded" "$E2E_DIR/apt.log" || tail -n 20 "$E2E_DIR/apt.log" >&2
else
  echo "skip: no apt package lists to resolve against (apt-get update)"
fi

# The command line answers without a terminal (stdin is not one: a normal
# start would fail) and without leaving a log behind.
log_before=$(test -e /tmp/tavrin.log && stat -c %Y.%s /tmp/tavrin.log || echo none)
matches() {  # matches FILE RE: RE found in FILE; an empty RE wants an empty FILE
  if [ -z "$2" ]; then test ! -s "$1"; else grep -qE -- "$2" "$1"; fi
}
cli() {  # cli WANT_STATUS WANT_STDOUT_RE WANT_STDERR_RE ARGS...: one row of the table
  local want=$1 out_re=$2 err_re=$3 status=0; shift 3
  "$bin" "$@" < /dev/null > "$E2E_DIR/out" 2> "$E2E_DIR/err" || status=$?
  if [ "$status" = "$want" ] && matches "$E2E_DIR/out" "$out_re" && matches "$E2E_DIR/err" "$err_re" \
    && ! grep -q $'\e' "$E2E_DIR/out" "$E2E_DIR/err"; then
    ok "tavrin $* -> status $want"
  else
    bad "tavrin $* -> status $want (got $status)"
    cat "$E2E_DIR/out" "$E2E_DIR/err" >&2
  fi
}
cli 0 "^tavrin ${version//./\\.}\$" '' --version
cli 0 '^Usage: tavrin ' '' --help
cli 0 '^Usage: tavrin ' '' /some/folder -h
cli 2 '' "^Error: unknown option '--frobnicate'" --frobnicate
cli 2 '' "^Error: unknown option '-x'" /some/folder -x
log_after=$(test -e /tmp/tavrin.log && stat -c %Y.%s /tmp/tavrin.log || echo none)
check "no log file written by the command line" test "$log_before" = "$log_after"

# --- the manual page -----------------------------------------------------------
page=$root/usr/share/man/man1/tavrin.1.gz
man --warnings=w -l "$page" > "$E2E_DIR/man.txt" 2> "$E2E_DIR/man.err" || true
check "man renders the page" test -s "$E2E_DIR/man.txt"
check "man reports no warnings" test ! -s "$E2E_DIR/man.err"
[ -s "$E2E_DIR/man.err" ] && cat "$E2E_DIR/man.err" >&2
for section in NAME SYNOPSIS OPTIONS KEYS OSC ENVIRONMENT FILES "EXIT STATUS"; do
  check "page has $section" grep -qx "$section" "$E2E_DIR/man.txt"
done
check "page footer carries the version" grep -qF "tavrin $version" "$E2E_DIR/man.txt"
# The README's key table and OSC addresses, each found in the page.
readme=$E2E_TOP/README.md
keys=$(sed -n '/^## Keys/,/^## /p' "$readme" | awk -F'|' 'NF > 3 && $2 !~ /^ *(Key|-+) *$/ {gsub(/^ +| +$/, "", $2); print $2}')
check "README lists keys" test -n "$keys"
while IFS= read -r k; do
  check "page lists key '$k'" grep -qF -- "$k" "$E2E_DIR/man.txt"
done <<< "$keys"
for address in $(grep -oE '/deck/N/[A-Za-z/]+' "$readme" | sort -u); do
  check "page lists $address" grep -qE -- "${address}( |$)" "$E2E_DIR/man.txt"
done
for var in $(grep -oE '\bTAVRIN_[A-Z_]+' "$readme" | sort -u); do
  check "page describes $var" grep -qE "^ +$var\$" "$E2E_DIR/man.txt"
done

# --- cmake --install ------------------------------------------------------------
cmake --install "$E2E_BUILD" --prefix "$E2E_DIR/prefix" > /dev/null
check "cmake --install puts the program in bin" test -x "$E2E_DIR/prefix/bin/tavrin"
check "cmake --install puts the page in share/man/man1" test -s "$E2E_DIR/prefix/share/man/man1/tavrin.1.gz"

finish

#!/usr/bin/env bash
# Builds the static OpenSSL libraries of the Windows executable from Debian's
# source package of the OpenSSL that the machine's libssl-dev comes from, with
# the mingw-w64 cross compiler (posix thread model, like the executable).
#
#   scripts/build-openssl-mingw.sh <folder>
#
# Everything stays in <folder>: the apt source list and its indexes, the
# downloaded source package, the unpacked tree, and the result in
# <folder>/install (include/, lib/libssl.a, lib/libcrypto.a). A stamp makes a
# second run a no-op; the source package is fetched once. The machine's own
# apt configuration is only read, never changed.
#
# Version: the exact Debian version of libssl-dev when Debian still serves
# its source, else the newest one of the same upstream version, else the
# newest of the same release series (the one a security update of libssl-dev
# brings). VELK_OPENSSL_DEBIAN_VERSION=<version> picks one by hand.
#
# Needs dpkg-dev, perl, make and g++-mingw-w64-x86-64-posix
# (scripts/install-deps.sh).
set -euo pipefail

out=${1:?usage: build-openssl-mingw.sh <folder>}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stamp="$out/stamp"
install_dir="$out/install"

log() { echo "openssl-mingw: $*"; }
die() {
  echo "openssl-mingw: $*" >&2
  exit 1
}

installed=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null) ||
  die "libssl-dev is not installed (run scripts/install-deps.sh)"
wanted=${VELK_OPENSSL_DEBIAN_VERSION:-$installed}

if [ -f "$stamp" ] && grep -qxF "for=$wanted" "$stamp" && [ -f "$install_dir/lib/libssl.a" ]; then
  log "$(sed -n 's/^built=//p' "$stamp") already built in $install_dir"
  exit 0
fi

for tool in dpkg-source apt-get perl make x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-ar; do
  command -v "$tool" >/dev/null || die "$tool missing (run scripts/install-deps.sh)"
done

# ---- a source list of our own, from the machine's Debian mirrors ----
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release"

# Prints one "deb-src" line per Debian suite of this release found in the
# machine's sources (one-line .list and deb822 .sources files alike); only the
# "main" component, which holds openssl.
mirror_lines() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk -v codename="$codename" '
    function wanted_suite(s) {
      return s == codename || s == codename "-updates" || s == codename "-security"
    }
    function emit(uri, suite, key) {
      if (!wanted_suite(suite)) return
      line = "deb-src " (key != "" ? "[signed-by=" key "] " : "") uri " " suite " main"
      if (!(line in seen)) { seen[line] = 1; print line }
    }
    function flush(   n, i, u, s, uris, suites) {
      if (types ~ /(^| )deb( |$)/ && enabled != "no") {
        n = split(uri_list, uris, " ")
        split(suite_list, suites, " ")
        for (u = 1; u <= n; u++) for (s in suites) emit(uris[u], suites[s], key)
      }
      types = ""; uri_list = ""; suite_list = ""; key = ""; enabled = ""
    }
    FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
    deb822 {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($0 ~ /^#/) next
      field = tolower($1); sub(/:$/, "", field)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      if (field == "types") types = value
      else if (field == "uris") uri_list = value
      else if (field == "suites") suite_list = value
      else if (field == "signed-by") key = value
      else if (field == "enabled") enabled = tolower(value)
      next
    }
    /^deb[ \t]/ {
      opts = ""; i = 2
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
      k = ""
      if (match(opts, /signed-by=[^ \]]+/)) k = substr(opts, RSTART + 10, RLENGTH - 10)
      emit($i, $(i + 1), k)
    }
    END { flush() }
  ' "${files[@]}"
}

mkdir -p "$out/lists/partial" "$out/cache/archives/partial" "$out/download"
apt_opts=(
  -o "Dir::Etc::SourceList=$out/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$out/lists" -o "Dir::Cache=$out/cache"
  -o APT::Sandbox::User=root
)
mirror_lines >"$out/sources.list.new"
[ -s "$out/sources.list.new" ] || die "no Debian $codename mirror found in /etc/apt/sources.list(.d)"
mv "$out/sources.list.new" "$out/sources.list"

# Versions of the source package "openssl" Debian serves, newest first.
source_versions() {
  local sorted=() v i
  for v in $(apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null |
    awk '/^Package: /{p=$2} /^Version: /{if (p == "openssl") print $2}' | sort -u); do
    i=0
    while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
  done
  [ ${#sorted[@]} -eq 0 ] || printf '%s\n' "${sorted[@]}"
}

upstream_of() { local v=${1#*:}; echo "${v%-*}"; }
series_of() { upstream_of "$1" | cut -d. -f1,2; }

# The candidates in order of preference (see the head of this file).
candidates() {
  local all v
  all=$(source_versions)
  for v in $all; do [ "$v" = "$wanted" ] && echo "$v"; done
  for v in $all; do [ "$v" != "$wanted" ] && [ "$(upstream_of "$v")" = "$(upstream_of "$wanted")" ] && echo "$v"; done
  for v in $all; do [ "$(upstream_of "$v")" != "$(upstream_of "$wanted")" ] && [ "$(series_of "$v")" = "$(series_of "$wanted")" ] && echo "$v"; done
  return 0
}

t0=$(date +%s)
dsc_of() { echo "$out/download/openssl_${1#*:}.dsc"; }
chosen=""
# A source package fetched before is used again without asking the mirror.
if [ -f "$out/chosen" ] && grep -qxF "for=$wanted" "$out/chosen"; then
  chosen=$(sed -n 's/^version=//p' "$out/chosen")
  [ -f "$(dsc_of "$chosen")" ] || chosen=""
fi
if [ -z "$chosen" ]; then
  log "looking up Debian's source packages of openssl (libssl-dev is $installed)"
  apt-get "${apt_opts[@]}" -qq update >"$out/apt-update.log" 2>&1 || {
    cat "$out/apt-update.log" >&2
    die "apt-get update failed"
  }
  for v in $(candidates); do
    log "fetching source package openssl $v"
    if (cd "$out/download" && apt-get "${apt_opts[@]}" -qq source --download-only "openssl=$v" \
      >"$out/apt-source.log" 2>&1) && [ -f "$(dsc_of "$v")" ]; then
      chosen=$v
      break
    fi
    log "openssl $v cannot be fetched:"
    grep -E '^(E|W):' "$out/apt-source.log" | sed 's/^/    /' >&2 || true
  done
  [ -n "$chosen" ] || die "no source package of openssl $(series_of "$wanted").x could be fetched"
  printf 'for=%s\nversion=%s\n' "$wanted" "$chosen" >"$out/chosen"
fi
[ "$(upstream_of "$chosen")" = "$(upstream_of "$wanted")" ] ||
  log "note: Debian no longer serves the source of $wanted; using $chosen"
fetch_s=$(($(date +%s) - t0))

# ---- unpack (with Debian's patches) and build ----
tree="$out/src"
rm -rf "$tree" "$install_dir"
dpkg-source -x "$(dsc_of "$chosen")" "$tree" >"$out/unpack.log" 2>&1 || {
  cat "$out/unpack.log" >&2
  die "dpkg-source failed"
}
rm -f "$out"/openssl_*.orig.tar.gz*  # dpkg-source's copy beside the tree

cc=x86_64-w64-mingw32-gcc-posix
command -v ccache >/dev/null && cc="ccache $cc"
jobs=$(nproc)
win_ssl_dir="C:/Program Files/Common Files/SSL"  # OpenSSL's usual data folder on Windows
t1=$(date +%s)
log "building OpenSSL $(upstream_of "$chosen") for mingw-w64 (static, $jobs jobs; a few minutes, once)"
(
  cd "$tree"
  # Debian's own choice of algorithms (no IDEA, MDC2, RC5, SSLv3; the fast
  # 64-bit NIST curves), and only the two libraries (build_libs,
  # install_dev): no programs, tests, docs, engines or loadable modules, no
  # legacy provider (MD4, RC4, ...), nor the protocols the service does not
  # speak (CMP, time stamps, SRP). No openssl.cnf is read: the service sets
  # its TLS options itself, and no file of the machine changes them.
  CC="$cc" AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
    RC=x86_64-w64-mingw32-windres \
    ./Configure mingw64 no-shared no-idea no-mdc2 no-rc5 no-ssl3 no-ssl3-method \
    enable-ec_nistp_64_gcc_128 no-module no-legacy no-engine no-tests no-comp no-ui-console \
    no-cmp no-ts no-srp no-autoload-config --prefix="$install_dir" --libdir=lib \
    >"$out/configure.log" 2>&1
  # The folders compiled into the libraries are Windows ones: Configure, run
  # on Linux, would make them from the install folder of this machine (a path
  # that means nothing on Windows and, on every compile line, keeps ccache
  # from serving another build folder).
  windows_dirs=(OPENSSLDIR="$win_ssl_dir" ENGINESDIR="$win_ssl_dir/engines-3"
    MODULESDIR="$win_ssl_dir/ossl-modules")
  make -s -j "$jobs" build_libs "${windows_dirs[@]}" >"$out/make.log" 2>&1
  make -s install_dev "${windows_dirs[@]}" >>"$out/make.log" 2>&1
) || {
  tail -n 40 "$out/configure.log" "$out/make.log" >&2
  die "build failed (logs in $out)"
}
build_s=$(($(date +%s) - t1))
rm -rf "$tree"  # the result is in install/; the source package stays in download/

printf 'for=%s\nbuilt=OpenSSL %s (Debian %s)\nfetch_s=%s\nbuild_s=%s\n' \
  "$wanted" "$(upstream_of "$chosen")" "$chosen" "$fetch_s" "$build_s" >"$stamp"
log "OpenSSL $(upstream_of "$chosen") built in ${build_s} s (fetch ${fetch_s} s) into $install_dir"

#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the fuzzers, the
# benchmarks and the demo need. Safe to run again: apt-get skips what is there.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev          # libFuzzer targets (scripts/fuzz.sh)
  # libraries
  zlib1g-dev libdeflate-dev libfmt-dev liblua5.1-0-dev libglib2.0-dev
  lua5.1                            # luac5.1 makes precompiled test chunks
  libsimdjson-dev                   # the full-client manifest (JSON)
  # windows: GTK 3, WebKitGTK for the news view, XRandR for display modes
  libgtk-3-dev libwebkit2gtk-4.1-dev libxrandr-dev libxtst-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  time hyperfine
  aria2                             # aria2c: small-file baseline of bench/install.sh
  xvfb xauth xdotool x11-utils x11-apps fonts-noto-cjk fonts-dejavu-core   # GUI tests under Xvfb
  tar python3                       # publisher tests read archives with GNU tar and Python's tarfile
  libcurl4-openssl-dev nginx vsftpd db-util   # transfers; test HTTP/FTP servers (db_load: FTP login fixture)
  openssl                           # test CA and server certificate of the HTTPS test server
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -y --no-install-recommends)
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}"

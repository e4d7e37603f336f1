#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine, headless, in the Wine prefix given as the
# first argument; creates the prefix on first use. Used as the cross build's
# CMAKE_CROSSCOMPILING_EMULATOR, so tests run in parallel call it at once.
set -eu
prefix=$1
shift
wine=${BMPBINARY_WINE:-/usr/lib/wine/wine64}

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# Wine maps file names to and from UTF-8 only under a UTF-8 locale.
export LANG=C.UTF-8
export LC_ALL=C.UTF-8
# No Gecko or Mono install prompts, and no window.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      "${wine%/*}/wineserver" -w
    fi
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"

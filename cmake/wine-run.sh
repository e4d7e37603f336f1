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

# Listing a test program's tests has no side effects, and a Wine that is
# still starting its server for a parallel build has been seen to fail it
# once: the listing alone is tried again, so that the build does not fail
# on a start-up race. Tests themselves run once here; the windows test
# preset runs a failed test once more, as the same race has ended a test
# program once before it ran (in 0.01 s, with no output at all).
case " $* " in
*" --gtest_list_tests "*)
  # A failed attempt's output is dropped, so that the listing read is whole.
  for attempt in 1 2; do
    if listing=$("$wine" "$@"); then
      printf '%s\n' "$listing"
      exit 0
    fi
    echo "wine-run.sh: listing failed (attempt $attempt), trying again" >&2
    sleep 1
  done
  ;;
esac
exec "$wine" "$@"

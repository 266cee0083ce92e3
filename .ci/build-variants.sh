#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program and the whole suite the ways a packager or a new user
# would, without the presets (so without -Werror), and runs every test of each
# but those of the Python examples.
# A build that prints any compiler or CMake warning fails too.
#
# Usage: .ci/build-variants.sh [variant...]   (default: all of them)
#   plain     cmake -S . -B <dir>, nothing else (a Release build, -O3)
#   ninja     the Ninja generator
#   clang     CC=clang CXX=clang++
#   lto       -flto=auto
#   dpkg      the flags of dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all
#             (CPPFLAGS added to the compiler flags, as debhelper does), plus
#             -flto=auto -ffat-lto-objects as Ubuntu's packaging adds
#   program   BUILD_TESTING=OFF: just the program, and no GoogleTest needed
#   dynamic   VANTREL_STATIC_RUNTIME=OFF: the C++ runtime linked dynamically
# Each builds in build/variant-<name>; VARIANT_JOBS sets the parallel jobs (4).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${VARIANT_JOBS:-4}
all=(plain ninja clang lto dpkg program dynamic)
variants=("$@")
((${#variants[@]})) || variants=("${all[@]}")

build_and_test() {
  local name=$1
  shift
  local dir=build/variant-$name
  echo "variants: $name"
  rm -rf "$dir"
  mkdir -p "$dir"
  if ! { env "$@" cmake -S . -B "$dir" "${configure[@]}" && cmake --build "$dir" -j"$jobs"; } \
    >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "variants: $name does not build"
    return 1
  fi
  # Warnings are not errors here, but no build may have any.
  if grep -E -B2 -A8 'warning:|CMake Warning' "$dir/build.log"; then
    echo "variants: $name warns"
    return 1
  fi
  if [[ " ${configure[*]} " == *" -DBUILD_TESTING=OFF "* ]]; then
    [[ ! -e $dir/tests ]] || { echo "variants: $name built the tests"; return 1; }
  else
    # The tests of the Python examples (label "examples") do not depend on
    # how the program was compiled; the other passes of CI run them.
    ctest --test-dir "$dir" -j"$jobs" -LE examples --output-on-failure --no-tests=error >"$dir/test.log" 2>&1 ||
      { tail -n 80 "$dir/test.log"; echo "variants: $name fails tests"; return 1; }
    tail -n 3 "$dir/test.log" | head -n 1
  fi
  "$dir/vantrel" --version >/dev/null
}

for variant in "${variants[@]}"; do
  configure=()
  case $variant in
    plain) build_and_test plain ;;
    ninja)
      configure=(-G Ninja)
      build_and_test ninja
      ;;
    clang) build_and_test clang CC=clang CXX=clang++ ;;
    lto) build_and_test lto CFLAGS=-flto=auto CXXFLAGS=-flto=auto LDFLAGS=-flto=auto ;;
    dpkg)
      export DEB_BUILD_MAINT_OPTIONS=hardening=+all
      lto="-flto=auto -ffat-lto-objects"
      build_and_test dpkg \
        CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS) $lto" \
        CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS) $lto" \
        LDFLAGS="$(dpkg-buildflags --get LDFLAGS) $lto"
      unset DEB_BUILD_MAINT_OPTIONS
      ;;
    program)
      # GoogleTest made unfindable: the program must not need it.
      configure=(-DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli)
      build_and_test program
      ;;
    dynamic)
      configure=(-DVANTREL_STATIC_RUNTIME=OFF)
      build_and_test dynamic
      if [[ "$(objdump -p build/variant-dynamic/vantrel)" != *NEEDED*libstdc++* ]]; then
        echo "variants: dynamic does not need libstdc++"
        exit 1
      fi
      ;;
    *)
      echo "variants: unknown variant $variant (known: ${all[*]})"
      exit 2
      ;;
  esac
done
echo "variants: ${variants[*]} built and passed"

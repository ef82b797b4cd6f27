#!/usr/bin/env bash
# Set-up, build and run in one place.
#   ./build.sh demo   install what is missing, build, register the bundled sample pair
#   ./build.sh test   install what is missing, build, run the whole test suite
#   ./build.sh packages   print the Debian packages that the build needs, one a line
set -euo pipefail

# Debian 12 packages. The build's list must hold, through their Depends alone (installs
# skip Recommends), every library the programs link and every header the build includes:
# a test checks that.
build_packages=(g++ cmake ninja-build pkg-config libinsighttoolkit5-dev libtclap-dev libhwy-dev googletest libgtest-dev)
# What ostrand-qc, the report program, runs on.
runtime_packages=(python3-numpy python3-scipy python3-nibabel python3-matplotlib)
# What the tests need beyond those: the Debian package test builds with CPack, the
# report's tests run with pytest and load the report in a headless browser, the cohort
# workflow's tests run Snakemake, locally and on a one-node SLURM cluster.
test_packages=(dpkg-dev file python3-pytest chromium snakemake slurm-wlm munge iproute2)

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${ZEM_BUILD_DIR:-$here/build}"
jobs="$(nproc 2>/dev/null || echo 2)"

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

configure_and_build() {
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$jobs"
}

# ctest names the skipped tests; their reason is in their own output, in ctest's log.
report_skips() {
  local log="$build/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  # GoogleTest prints "file:line: Skipped" and the reason below it, pytest -rs
  # "SKIPPED [n] file:line: reason", the shell checks "SKIPPED: reason".
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /: Skipped$/ { if ((getline reason) > 0) print "Skipped: " name ": " reason }
       /^SKIPPED \[[0-9]+\] / { r = $0; sub(/^SKIPPED \[[0-9]+\] [^ ]+: /, "", r); print "Skipped: " name ": " r }
       /^SKIPPED: / { print "Skipped: " name ": " substr($0, 10) }' "$log"
}

case "${1:-}" in
  demo)
    install_missing "${build_packages[@]}" "${runtime_packages[@]}"
    configure_and_build
    if [ -x "$build/apps/ostrand/ostrand" ]; then
      out="$here/demo-output"
      mkdir -p "$out"
      # ostrand writes its progress table into the working folder.
      cd "$out"
      "$build/apps/ostrand/ostrand" -f "$here/data/fixed.nii.gz" -m "$here/data/moving.nii.gz" --preset accurate -V \
        -i "$out/output_image.nii.gz" -t "$out/output_stationary_velocity_field.mha" \
        --output-displacement-field "$out/output_displacement_field.mha" | tee "$out/ostrand.log"
      echo "Outputs written to $out:"
      ls -1 "$out"
      report="$("$here/apps/ostrand-qc/ostrand-qc" "$out")"
      echo "Report of the run: $report"
    else
      echo "Built in $build."
    fi
    ;;
  test)
    install_missing "${build_packages[@]}" "${runtime_packages[@]}" "${test_packages[@]}"
    configure_and_build
    status=0
    ctest --test-dir "$build" --output-on-failure -j "$jobs" || status=$?
    report_skips
    exit "$status"
    ;;
  packages)
    printf '%s\n' "${build_packages[@]}"
    ;;
  *)
    echo "usage: $0 demo|test|packages" >&2
    exit 2
    ;;
esac

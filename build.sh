#!/usr/bin/env bash
# Set-up, build and run in one place.
#   ./build.sh demo   install what is missing, build, register the bundled sample pair
#   ./build.sh test   install what is missing, build, run the whole test suite
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${ZEM_BUILD_DIR:-$here/build}"
jobs="$(nproc 2>/dev/null || echo 2)"

# Only the tests need these: the cohort workflow's engine, a one-node SLURM cluster, pytest.
test_packages=(snakemake slurm-wlm munge iproute2 python3-pytest python3-nibabel python3-numpy)

install_missing() {
  local wanted=(g++ cmake ninja-build pkg-config libinsighttoolkit5-dev libtclap-dev googletest libgtest-dev "$@")
  local missing=()
  for p in "${wanted[@]}"; do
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

case "${1:-}" in
  demo)
    install_missing
    configure_and_build
    if [ -x "$build/apps/ostrand/ostrand" ]; then
      out="$here/demo-output"
      mkdir -p "$out"
      # ostrand writes its progress table into the working folder.
      cd "$out"
      "$build/apps/ostrand/ostrand" -f "$here/data/fixed.nii.gz" -m "$here/data/moving.nii.gz" -r 2 \
        -i "$out/output_image.nii.gz" -t "$out/output_stationary_velocity_field.mha" \
        --output-displacement-field "$out/output_displacement_field.mha"
      echo "Outputs written to $out:"
      ls -1 "$out"
    else
      echo "Built in $build."
    fi
    ;;
  test)
    install_missing "${test_packages[@]}"
    configure_and_build
    ctest --test-dir "$build" --output-on-failure -j "$jobs"
    ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac

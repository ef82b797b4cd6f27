#!/usr/bin/env bash
# Every library that the programs and tests link and every system header that the build
# includes must belong to a package that build.sh's list brings in through Depends alone
# (it installs without Recommends). A file from any other package links or compiles here
# only because this machine happens to have that package.
#   checkPackages.sh SOURCE_DIR BUILD_DIR
# ZEM_PACKAGES (blank-separated) replaces build.sh's list, to show that the check fails.
# Exit status: 0 all files covered, 1 a file is not, 77 the check cannot run here.
set -euo pipefail
src=$1
build=$2
skip() { echo "SKIPPED: $*"; exit 77; }

for tool in dpkg-query dpkg apt-cache ninja; do
  command -v "$tool" >/dev/null || skip "'$tool' is not available, so the packages cannot be checked"
done
[ -f "$build/build.ninja" ] || skip "no Ninja build in $build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "${ZEM_PACKAGES:-}" ]; then
  read -r -a wanted <<<"$ZEM_PACKAGES"
else
  mapfile -t wanted < <(bash "$src/build.sh" packages)
fi

# The Depends closure (Pre-Depends included), without Recommends and Suggests.
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances "${wanted[@]}" 2>/dev/null |
  awk '/^[^ <]/ { sub(/:.*/, ""); print }' | sort -u >"$work/closure"
for p in "${wanted[@]}"; do
  grep -qx "$p" "$work/closure" ||
    skip "apt-cache does not know '$p' (run 'apt-get update' first)"
done

# The files those packages own (installed ones; a package that is not installed owns none).
xargs dpkg-query -L <"$work/closure" 2>/dev/null | sort -u >"$work/owned" || true

# Headers: every dependency that Ninja recorded for the build's objects, outside the
# project's own folders.
ninja -C "$build" -t deps 2>/dev/null |
  awk '/^    / { sub(/^ +/, ""); print }' | sort -u | xargs -r realpath -s -m |
  grep -v -e "^$(realpath "$src")/" -e "^$(realpath "$build")/" | sort -u >"$work/headers"
[ -s "$work/headers" ] || skip "Ninja recorded no header dependencies in $build (build first)"

# Libraries: the -l names and library paths of every executable's link line.
ninja -C "$build" -t targets all 2>/dev/null | awk -F: '$2 ~ /CXX_EXECUTABLE_LINKER/ { print $1 }' >"$work/executables"
: >"$work/libraries"
while read -r exe; do
  for word in $(ninja -C "$build" -t commands "$exe" | tail -n 1); do
    case "$word" in
      -l*) lib=$(g++ -print-file-name="lib${word#-l}.so")
           [ "$lib" = "lib${word#-l}.so" ] && lib=$(g++ -print-file-name="lib${word#-l}.a")
           echo "$lib" ;;
      /*.so|/*.so.*|/*.a) echo "$word" ;;
    esac
  done
done <"$work/executables" | sort -u | xargs -r realpath -s -m |
  grep -v -e "^$(realpath "$src")/" -e "^$(realpath "$build")/" | sort -u >"$work/libraries"

# A file counts as owned under its own path, under the path the merged /usr gives it, or
# under the path its links resolve to.
cat "$work/headers" "$work/libraries" >"$work/used"
xargs -r -d '\n' realpath -m <"$work/used" >"$work/real"
paste "$work/used" "$work/real" | awk -v owned="$work/owned" '
  BEGIN { while ((getline line < owned) > 0) have[line] = 1 }
  {
    f = $1; alt = f
    if (f ~ /^\/usr\/lib\//) alt = substr(f, 5); else if (f ~ /^\/lib\//) alt = "/usr" f
    if (!(f in have) && !(alt in have) && !($2 in have)) print f
  }' >"$work/uncovered_files"
checked=$(wc -l <"$work/used")
missing=0
: >"$work/uncovered"
while read -r f; do
  owner=$( (dpkg -S "$f" || dpkg -S "$(realpath -m "$f")" || dpkg -S "/usr$f") 2>/dev/null | head -n 1 || true)
  [ -n "$owner" ] || owner="no-package: $f"
  echo "${owner%%: *} $f" >>"$work/uncovered"
  missing=1
done <"$work/uncovered_files"

if [ "$missing" -ne 0 ]; then
  echo "FAILED: files of packages that build.sh does not install (add the package to its list):"
  sort -u "$work/uncovered" | awk '{ split($1, a, ":"); if (!(a[1] in seen)) { seen[a[1]] = 1; print "  missing package " a[1] ", for example " $2 } }'
  exit 1
fi
echo "OK: $checked headers and libraries, all from the Depends closure of: ${wanted[*]}"

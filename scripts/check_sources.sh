#!/usr/bin/env bash
# check_sources.sh: the checks that read the source tree only. Every C++ file under src/, tools/,
# tests/ and bench/ is formatted as .clang-format says, and no file reaches past its layer
# (scripts/check_layers.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h' \
  'bench/*.cpp' 'bench/*.h')
report=$(mktemp)
trap 'rm -f "$report"' EXIT
if ! clang-format --dry-run -Werror "${files[@]}" 2>"$report"; then
  grep -E '^[^ ].*: (error|warning):' "$report" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  echo "check_sources.sh: run clang-format -i on the files above"
  exit 1
fi
echo "check_sources.sh: ${#files[@]} files formatted"
python3 "$root/scripts/check_layers.py"

#!/usr/bin/env bash
# Checks that every C++ file of the tree follows .clang-format, changing nothing: lists the
# files that differ and fails if there is one. Installs clang-format first where it is missing.
# Templates that CMake fills in (*.h.in) are not C++ until then and are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
  bash scripts/install-deps.sh --format
fi
mapfile -d '' files < <(find src tools tests bench fuzz assets -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print0 | sort -z)
echo "Checking the format of ${#files[@]} C++ files with $(clang-format --version)."
status=0
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || { echo "not formatted: $f"; status=1; }
done
[ "$status" -eq 0 ] && echo "All C++ files follow .clang-format."
exit "$status"

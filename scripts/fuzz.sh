#!/usr/bin/env bash
# A bounded fresh fuzz run: builds every fuzz target as a libFuzzer fuzzer (Clang, with ASan and
# UBSan) in build-fuzz and runs each for the given seconds (default 30), starting from the small
# inputs of its saved corpus in fuzz/corpus/. Inputs that crash, hang (10 s), run out of memory
# or take over 2 s land in build-fuzz/findings/<target>/; add them to fuzz/corpus/<target>/ once
# the fault is fixed. Exits non-zero when anything was found.
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-30}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
ALL_TARGETS=(fuzz_relay_reply fuzz_search_reply fuzz_wifi_io_reply fuzz_wifi_io_row
             fuzz_lang_txt fuzz_setting_ini)
[ $# -gt 0 ] && TARGETS=("$@") || TARGETS=("${ALL_TARGETS[@]}")

bash scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUESSA_BUILD_TESTS=OFF -DQUESSA_FUZZ=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "${TARGETS[@]}"

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
summary=()
failed=0
for t in "${TARGETS[@]}"; do
  work="$BUILD_DIR/fuzz-corpus/$t"
  findings="$BUILD_DIR/findings/$t"
  log="$BUILD_DIR/findings/$t.log"
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  # Seeds up to 4 KB: the 64 KB stress inputs of the saved corpus would make most mutations
  # that large and slow the run down; the corpus test replays them.
  find "fuzz/corpus/$t" -type f -size -4097c -exec cp {} "$work/" \;
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  echo "== $t: ${SECONDS_PER_TARGET} s"
  # New inputs go to the work folder. Inputs may grow to 64 KB, so slow (quadratic) parsing
  # shows up as a timeout or a slow-unit report.
  set +e
  "$BUILD_DIR/bin/$t" -max_total_time="$SECONDS_PER_TARGET" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -report_slow_units=2 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$findings/" "$work" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1)
  slow=$(find "$findings" -type f -name 'slow-unit-*' | wc -l)
  found=$(find "$findings" -type f ! -name 'slow-unit-*' | wc -l)
  line=$(printf '%-20s rc=%-3s execs=%-10s %s  slow-units=%s findings=%s' \
    "$t" "$rc" "${execs:-?}" "${cov:-?}" "$slow" "$found")
  echo "$line"
  summary+=("$line")
  if [ "$rc" -ne 0 ] || [ "$found" -ne 0 ] || [ "$slow" -ne 0 ]; then
    failed=1
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$log" | head -20 || true
  fi
done

echo
echo "Fuzz run, ${SECONDS_PER_TARGET} s per target (logs and findings in $BUILD_DIR/findings/):"
printf '%s\n' "${summary[@]}"
exit "$failed"

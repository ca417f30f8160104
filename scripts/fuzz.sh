#!/usr/bin/env bash
# fuzz.sh [SECONDS] [TARGET...]: builds the libFuzzer programs (clang, ASan + UBSan) and runs each
# for SECONDS (default 60) on a copy of its seed corpus, as many at once as there are cores
# (TABULON_FUZZ_JOBS overrides). Fails when any target finds something; the reproducer is left in
# fuzz-out/<target>/. Without TARGET names every program is run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
bash "$root/scripts/install-deps.sh"
CC=clang CXX=clang++ bash "$root/scripts/build.sh" "$root/build-fuzz" -DTABULON_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mapfile -t programs < <(find "$root/build-fuzz" -type f -name '*_fuzz' -perm -u+x | sort)
report_targets="report_book_fuzz report_page_fuzz table_chunk_fuzz positioned_chunk_fuzz convert_xml_fuzz"
jobs=${TABULON_FUZZ_JOBS:-$(nproc)}

# Runs one target; its summary goes to fuzz-out/<target>/summary.txt, its exit status is the result.
run_target() {
  local program=$1 name work seeds example
  name=$(basename "$program")
  work="$root/fuzz-out/$name"
  seeds=$(find "$root" -path "$root/build*" -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -1)
  mkdir -p "$work/corpus"
  [[ -n "$seeds" ]] && cp -rn "$seeds"/. "$work/corpus/" 2>/dev/null || true
  # The targets that take a whole report (one options byte, then the report) also start from the
  # shared report oddities, the example reports and the table-layout and positioned-layout fault
  # fixtures.
  if [[ " $report_targets " == *" $name "* ]]; then
    cp -n "$root"/reader/fuzz/corpus/reports/* "$work/corpus/" 2>/dev/null || true
    for example in "$root"/examples/*.htm "$root"/output/tests/fixtures/tablefaults/*.htm \
                   "$root"/output/tests/fixtures/positionedfaults/*.htm; do
      [[ -e "$work/corpus/example_$(basename "$example")" ]] || { printf '\x36'; cat "$example"; } > "$work/corpus/example_$(basename "$example")"
    done
  fi
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$program" -max_total_time="$seconds" -timeout=10 -report_slow_units=3 -rss_limit_mb=4096 -max_len=262144 \
        -print_final_stats=1 corpus 2>"$work/log.txt"); then
    { tail -60 "$work/log.txt"; echo "FINDING in $name (log and reproducer in $work)"; } > "$work/summary.txt"
    return 1
  fi
  { echo -n "$name: "; grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec|Slowest unit' "$work/log.txt" | tr '\n' ' '; echo; } > "$work/summary.txt"
}

selected=()
for program in "${programs[@]}"; do
  name=$(basename "$program")
  if (($#)) && [[ " $* " != *" $name "* ]]; then continue; fi
  selected+=("$program")
done
echo "== ${#selected[@]} fuzz targets, ${seconds}s each, $jobs at a time"
declare -A pids=()
status=0
for program in "${selected[@]}"; do
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  run_target "$program" &
  pids[$program]=$!
done
for program in "${selected[@]}"; do
  if ! wait "${pids[$program]}"; then status=1; fi
  cat "$root/fuzz-out/$(basename "$program")/summary.txt"
done
exit $status

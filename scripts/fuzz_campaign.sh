#!/usr/bin/env bash
# Runs every libFuzzer target (each fuzz/NAME_fuzz.cpp) for SECONDS (default
# 600) or 10 million runs, whichever ends first, two at a time, each on a
# scratch copy of its corpus. Writes a Markdown table (target, runs, seconds,
# libFuzzer's last "cov:" and "ft:", corpus size, findings) to REPORT
# (default out/fuzz_campaign.md) and prints it. Every crash, leak, timeout or
# out-of-memory input is copied into fuzz/corpus/NAME/ as crash-*, where the
# fuzz_replay tests of the normal build replay it, and the script then exits 1.
# usage: scripts/fuzz_campaign.sh [SECONDS] [REPORT]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
secs="${1:-600}"
report="${2:-out/fuzz_campaign.md}"
runs=10000000
parallel=2

CC=clang CXX=clang++ cmake -S . -B fuzz-build -DVOXTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build fuzz-build -j"${JOBS:-2}" >/dev/null

targets=()
for src in fuzz/*_fuzz.cpp; do
  n="$(basename "$src" .cpp)"
  targets+=("${n%_fuzz}")
done

work="$(mktemp -d /tmp/voxtrel-fuzz-campaign.XXXXXX)"
echo "fuzz campaign: ${#targets[@]} targets, ${secs} s or ${runs} runs each, ${parallel} at a time; work in $work"

# One target: scratch corpus, artifacts in their own folder, libFuzzer's
# output in NAME.log, the wall time in NAME.secs, its exit status in NAME.rc.
run_one() {
  local name="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -r "fuzz/corpus/$name/." "$dir/corpus/" 2>/dev/null || true
  local start rc=0
  start="$(date +%s%N)"
  "$ROOT/fuzz-build/fuzz/${name}_fuzz" -max_total_time="$secs" -runs="$runs" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" \
      > "$dir.log" 2>&1 || rc=$?
  echo "$rc" > "$dir.rc"
  echo $(( ($(date +%s%N) - start) / 1000000 )) > "$dir.ms"
}

pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "  running $name"
  run_one "$name" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

mkdir -p "$(dirname "$report")"
found=0
{
  echo "Fuzz campaign of $(date -u +%Y-%m-%d) on $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r): ${secs} s or ${runs} runs per target, ${parallel} at a time."
  echo
  echo "| target | runs | seconds | cov | ft | corpus | findings |"
  echo "|---|---:|---:|---:|---:|---:|---|"
  for name in "${targets[@]}"; do
    log="$work/$name.log"
    runs_done="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)"
    status="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)"
    cov="$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$status")"
    ft="$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$status")"
    corpus="$(find "$work/$name/corpus" -type f | wc -l)"
    findings=()
    for a in "$work/$name/artifacts"/*; do
      [ -f "$a" ] || continue
      base="$(basename "$a")"
      case "$base" in crash-*) dest="$base" ;; *) dest="crash-$base" ;; esac
      cp "$a" "fuzz/corpus/$name/$dest"
      findings+=("fuzz/corpus/$name/$dest")
    done
    rc="$(cat "$work/$name.rc")"
    if [ "${#findings[@]}" -eq 0 ] && [ "$rc" != 0 ]; then findings+=("exit $rc, no artifact (see $log)"); fi
    [ "${#findings[@]}" -eq 0 ] || found=1
    printf '| %s | %s | %.0f | %s | %s | %s | %s |\n' "$name" "${runs_done:-?}" "$(awk '{print $1 / 1000}' "$work/$name.ms")" \
      "${cov:-?}" "${ft:-?}" "$corpus" "$([ "${#findings[@]}" -eq 0 ] && echo none || echo "${findings[*]}")"
  done
} > "$report"
cat "$report"
echo
echo "report: $report; libFuzzer logs: $work/NAME.log"
if [ "$found" -ne 0 ]; then
  echo "FINDINGS: the inputs above were copied into fuzz/corpus/NAME/ (crash-*); fix them and keep them there"
  exit 1
fi

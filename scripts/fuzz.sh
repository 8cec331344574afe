#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
# usage: scripts/fuzz.sh NAME [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
name="${1:?usage: scripts/fuzz.sh NAME [SECONDS]}"
secs="${2:-180}"
CC=clang CXX=clang++ cmake -S . -B fuzz-build -DVOXTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build fuzz-build -j2 --target "${name}_fuzz"
work="$(mktemp -d /tmp/voxtrel-fuzz.XXXXXX)"
cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
./fuzz-build/fuzz/"${name}_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "$work"

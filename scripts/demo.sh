#!/usr/bin/env bash
# Demo: builds voxtrel, starts the daemon on the example configuration in a
# scratch directory, shows what it printed and logged, and stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

bash scripts/setup.sh >/dev/null
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target voxtrel >/dev/null

WORK="$(mktemp -d /tmp/voxtrel-demo.XXXXXX)"
cp examples/voxtrel.cfg "$WORK/voxtrel.cfg"
cd "$WORK"

echo "== starting voxtrel in $WORK"
"$ROOT/build/voxtrel" -c voxtrel.cfg | tee stdout.txt &
sleep 2
PID="$(tr -d '\0' < /var/run/voxtrel.pid)"
echo "== daemon running as pid $PID"
sleep 1
echo "== log (voxtrel-1.log):"
cat voxtrel-1.log
echo "== stopping pid $PID"
kill -TERM "$PID"
for _ in $(seq 1 100); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
echo "== stopped"

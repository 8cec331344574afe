#!/usr/bin/env bash
# Soak test: the real daemon pushes a looped file (RTSP/TCP with SRTP) and
# relays a live camera for MINUTES (default 60) while both target servers are
# restarted every 60 s; checks recovery, memory, fds and threads (see
# scripts/soak.py). Exits non-zero when a criterion fails.
# usage: scripts/soak.sh [MINUTES] [--keep DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-60}"
shift || true

if [ ! -x build/voxtrel ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"${JOBS:-2}" --target voxtrel
fi

# The daemon locks /run/voxtrel.pid: a private /run keeps this run apart
# from any other daemon or test on the machine.
if [ "$(id -u)" -eq 0 ] && [ -z "${VOXTREL_SOAK_NS:-}" ]; then
  exec env VOXTREL_SOAK_NS=1 unshare -m sh -c \
    'mount -t tmpfs tmpfs /run && exec /usr/bin/python3 scripts/soak.py --minutes "$0" "$@"' "$minutes" "$@"
fi
exec /usr/bin/python3 scripts/soak.py --minutes "$minutes" "$@"

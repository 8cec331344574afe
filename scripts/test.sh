#!/usr/bin/env bash
# Installs what is needed, builds voxtrel and runs the whole test suite:
# every test in a normal build, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the threaded ones
# (label tsan) under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS="${JOBS:-2}"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$JOBS"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVOXTREL_SANITIZE=ON
cmake --build build-asan -j"$JOBS"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan -L unit --output-on-failure -j"$JOBS"

# The TSan tree holds only the threaded test programs. Races inside the
# media and transport libraries are suppressed by name in tests/tsan.supp;
# ours stop the run.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DVOXTREL_TSAN=ON
cmake --build build-tsan -j"$JOBS"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan -L tsan --output-on-failure -j"$JOBS"

# End-to-end tests mostly wait on real peers and the clock, and each has its
# own daemon /run and ephemeral ports: they run more at a time than there are
# cores.
ctest --test-dir build -L unit --output-on-failure -j"$JOBS"
ctest --test-dir build -L e2e --output-on-failure -j"${E2E_JOBS:-6}"

# A five-minute soak of the real daemon through target restarts (the full
# hour is `bash scripts/soak.sh`); RSS growth is counted after its first two minutes.
bash scripts/soak.sh 5

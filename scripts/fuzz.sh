#!/usr/bin/env bash
# Fuzzes every harness of fuzz/ with AFL++ for FUZZ_MINUTES minutes each, FUZZ_JOBS at a
# time, on a build with AddressSanitizer and UndefinedBehaviorSanitizer, and prints each
# harness's executions per second.
#
# Debian 12's afl++ 4.04c ships its GCC plugin (afl-g++-fast) built against another package
# revision of gcc-12, and the plugin refuses the installed compiler ("GCC and plugin have
# incompatible versions"); its classic afl-g++ has no persistent mode and forks a process per
# input. So the build (KELTA_FUZZ_ENGINE) uses g++ itself with -fsanitize-coverage=trace-pc,
# whose hook fuzz/afl_trace_pc.cpp counts into AFL++'s map, AFL++'s runtime and its driver:
# each harness sets up once, before the fork server starts, and runs many inputs per process,
# taken from shared memory.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
FUZZ_MINUTES=${FUZZ_MINUTES:-10}
FUZZ_JOBS=${FUZZ_JOBS:-2}
FUZZ_TARGETS=${FUZZ_TARGETS:-$(sed -n 's/^kelta_fuzz_target(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)}
JOBS=${JOBS:-$(nproc)}

# The fuzzer is needed by this target only.
if ! command -v afl-fuzz >/dev/null || [ ! -f /usr/lib/afl/libAFLDriver.a ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends afl++
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$FUZZ_BUILD" -G Ninja -DKELTA_FUZZ_ENGINE=ON -DKELTA_AFL_DIR=/usr/lib/afl \
  -DKELTA_SANITIZE=ON "-DKELTA_SANITIZE_COMPILE_OPTIONS=-O2;-g1" "${launcher[@]}"
cmake --build "$FUZZ_BUILD" -j "$JOBS" --target kelta-fuzz-harnesses

export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SKIP_CRASHES=1
# A sanitizer's report must end the run with a signal for afl-fuzz to count it.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=0
# The harnesses' files (a HOME, configuration files) in memory: the readers fsync what they
# save, and on a disk that, not the reader, would set the pace.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

run_target() {
  local name=$1
  local out="$FUZZ_BUILD/afl/$name"
  local timeout=2000
  mkdir -p "$out"
  nice -n 10 timeout --signal=INT $((FUZZ_MINUTES * 60 + 30)) \
    afl-fuzz -i "fuzz/corpus/$name" -o "$out" -m none -t "$timeout" -V $((FUZZ_MINUTES * 60)) \
    -- "$FUZZ_BUILD/fuzz/fuzz-$name" >"$out/afl.log" 2>&1 || true
}

running=0
for name in $FUZZ_TARGETS; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-18s %12s %9s %8s %8s %6s\n' target executions 'execs/s' edges crashes hangs
status=0
for name in $FUZZ_TARGETS; do
  stats="$FUZZ_BUILD/afl/$name/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    printf '%-18s did not run, see %s\n' "$name" "$FUZZ_BUILD/afl/$name/afl.log"
    status=1
    continue
  fi
  get() { sed -n "s/^$1 *: *//p" "$stats"; }
  # Over the whole run, not afl-fuzz's recent average.
  rate=$(awk -v n="$(get execs_done)" -v t="$(get run_time)" 'BEGIN { printf "%.1f", (t > 0 ? n / t : 0) }')
  printf '%-18s %12s %9s %8s %8s %6s\n' "$name" "$(get execs_done)" "$rate" "$(get edges_found)" \
    "$(get saved_crashes)" "$(get saved_hangs)"
  if [ "$(get saved_crashes)" != 0 ] || [ "$(get saved_hangs)" != 0 ]; then status=1; fi
done
echo "findings: $FUZZ_BUILD/afl/<target>/default/{crashes,hangs}/"
exit $status

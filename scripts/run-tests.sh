#!/usr/bin/env bash
# The two passes of `make test`: the plain suite in $BUILD (built already), then the sanitizer
# build in $SANITIZE_BUILD (made beside the plain suite) and its suite. A failure in the first
# pass does not stop the second; the end names what failed in each, and the exit status is
# non-zero when anything failed.
#   scripts/run-tests.sh         both passes
#   scripts/run-tests.sh sanitize   the sanitizer pass alone
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
SANITIZE_BUILD=${SANITIZE_BUILD:-build-sanitize}
JOBS=${JOBS:-$(nproc)}
CMAKE_FLAGS=${CMAKE_FLAGS:-}
SANITIZE_EXCLUDE=${SANITIZE_EXCLUDE:-}

summary=()
failed=0

# Runs "$@" as one phase: its time, and its failure kept for the summary.
phase() {
  local name=$1; shift
  local start=$SECONDS
  "$@"
  local status=$?
  local took=$((SECONDS - start))
  printf 'run-tests: %s: %dm%02ds, %s\n' "$name" $((took / 60)) $((took % 60)) \
    "$([ $status -eq 0 ] && echo passed || echo "failed ($status)")"
  if [ $status -ne 0 ]; then
    failed=1
    summary+=("$name failed")
  fi
  return $status
}

# The cases a ctest run in $1 failed, one line each, behind "  ".
failed_cases() {
  local log="$1/Testing/Temporary/LastTestsFailed.log"
  [ -s "$log" ] && sed 's/^[0-9]*:/    /' "$log"
}

plain_suite() {
  rm -f "$BUILD/Testing/Temporary/LastTestsFailed.log"
  ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
}

# shellcheck disable=SC2086 # CMAKE_FLAGS holds several words
sanitizer_build() {
  cmake -S . -B "$SANITIZE_BUILD" -G Ninja -DKELTA_SANITIZE=ON $CMAKE_FLAGS &&
    cmake --build "$SANITIZE_BUILD" -j "$JOBS" --target kelta-sanitize-tests
}

# Asio's coroutine frames come from its recycling allocator (operator new) and may go back
# through free(): both are malloc, so ASan's mismatch report is switched off.
sanitizer_suite() {
  rm -f "$SANITIZE_BUILD/Testing/Temporary/LastTestsFailed.log"
  local exclude=()
  [ -n "$SANITIZE_EXCLUDE" ] && exclude=(-E "$SANITIZE_EXCLUDE")
  ASAN_OPTIONS=alloc_dealloc_mismatch=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$SANITIZE_BUILD" -L sanitize --output-on-failure -j "$JOBS" "${exclude[@]}"
}

# With both passes, the sanitizer build runs beside the plain suite, at the lowest CPU and I/O
# priority: the suite's cases spend much of their time waiting for the processes, servers and
# windows they drive, and the build takes only the time they leave idle. Its output goes to a
# log file, shown when it fails. SANITIZE_BUILD_BESIDE=0 runs it after the suite instead.
SANITIZE_BUILD_BESIDE=${SANITIZE_BUILD_BESIDE:-1}
sanitizer_build_log="$SANITIZE_BUILD/kelta-build.log"

background_build=""
if [ "${1:-}" != sanitize ] && [ "$SANITIZE_BUILD_BESIDE" = 1 ]; then
  build_start=$SECONDS
  mkdir -p "$SANITIZE_BUILD"
  rm -f "$SANITIZE_BUILD/kelta-build.seconds"
  (
    renice -n 19 -p $BASHPID >/dev/null
    ionice -c 3 -p $BASHPID 2>/dev/null || true
    sanitizer_build
    status=$?
    echo "$((SECONDS - build_start))" >"$SANITIZE_BUILD/kelta-build.seconds"
    exit $status
  ) >"$sanitizer_build_log" 2>&1 &
  background_build=$!
fi
if [ "${1:-}" != sanitize ]; then
  phase "plain suite ($BUILD)" plain_suite
fi
if [ -n "$background_build" ]; then
  wait "$background_build"
  status=$?
  # Its own time, from the start of both to its end, which may come before the suite's.
  took=$(cat "$SANITIZE_BUILD/kelta-build.seconds" 2>/dev/null || echo $((SECONDS - build_start)))
  printf 'run-tests: sanitizer build (%s), beside the plain suite: %dm%02ds, %s\n' "$SANITIZE_BUILD" \
    $((took / 60)) $((took % 60)) "$([ $status -eq 0 ] && echo passed || echo "failed ($status)")"
  if [ $status -eq 0 ]; then
    phase "sanitizer suite ($SANITIZE_BUILD)" sanitizer_suite
  else
    tail -n 60 "$sanitizer_build_log"
    failed=1
    summary+=("sanitizer build failed (its log: $sanitizer_build_log)")
  fi
elif phase "sanitizer build ($SANITIZE_BUILD)" sanitizer_build; then
  phase "sanitizer suite ($SANITIZE_BUILD)" sanitizer_suite
fi

if [ $failed -ne 0 ]; then
  echo "run-tests: FAILED"
  for line in "${summary[@]}"; do
    echo "  $line"
    case $line in
      "plain suite"*) failed_cases "$BUILD" ;;
      "sanitizer suite"*) failed_cases "$SANITIZE_BUILD" ;;
    esac
  done
  exit 1
fi
echo "run-tests: every pass passed"

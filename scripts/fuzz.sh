#!/usr/bin/env bash
# Builds the fuzz targets with clang, ASan and UBSan (leak detection on) in a
# build of their own and runs each for a bounded time.
#
#   scripts/fuzz.sh [target...]      default: every target
#
# FUZZ_SECONDS  time per target (default 60)
# FUZZ_BUILD    build folder (default <repo>/build-fuzz)
# FUZZ_JOBS     build jobs (default: number of processors)
# A finding leaves its input in <build>/fuzz/artifacts/ and makes the script fail.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD:-$here/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-$(nproc)}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_frames fuzz_decoders fuzz_rows fuzz_messages fuzz_calcul fuzz_psengine fuzz_opparams)
fi

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCS_BUILD_FUZZ=ON -DCS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs" --target fuzz_seeds "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen

out="$build/fuzz"
mkdir -p "$out/artifacts"
status=0
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  mkdir -p "$corpus"
  "$out/fuzz_seeds" "$t" "$corpus"
  # A target's own dictionary when it has one (fuzz_messages: messages.dict).
  dict="$here/tests/fuzz/${t#fuzz_}.dict"
  [ -f "$dict" ] || dict="$here/tests/fuzz/remote.dict"
  log="$out/$t.log"
  echo "== $t: ${seconds} s"
  if "$out/$t" "$corpus" \
      -max_total_time="$seconds" -max_len=70000 -rss_limit_mb=2048 -timeout=10 \
      -dict="$dict" -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/$t-" >"$log" 2>&1; then
    result="no finding"
  else
    result="FINDING (see $log and $out/artifacts/)"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -1 | grep -o 'in [0-9]*' | grep -o '[0-9]*' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || true)
  echo "   ${runs:-?} executions in ${secs:-?} s, coverage ${cov:-?} edges, corpus $(ls "$corpus" | wc -l) inputs: $result"
done
exit $status

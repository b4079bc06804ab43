#!/usr/bin/env bash
# Builds the benchmarks in their own build folder and runs them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CS_BENCH_BUILD:-$here/build-bench}"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCS_BUILD_BENCH=ON -DCS_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
echo "== bench_remote"
"$build/bench/bench_remote"
echo "== bench_calcul"
"$build/bench/bench_calcul"
echo "== bench_psengine"
"$build/bench/bench_psengine"
echo "== bench_contract"
"$build/bench/bench_contract"
echo "== bench_scan"
"$build/bench/bench_scan" "$build/dist/Bin"
echo "== bench_lzw"
"$build/bench/bench_lzw"

echo "== bench_logon"
"$build/bench/bench_logon" "$build/dist/Bin/cs_server"

# The application server runs on a demo database, made once (CS_BENCH_OWNERS owners).
demo="${CS_BENCH_ROOT:-$build/demo-root}"
if [ ! -f "$demo/Data/CARDS.FDB" ]; then
  mkdir -p "$demo"
  "$build/dist/Bin/cs_server" --root "$demo" --demo "${CS_BENCH_OWNERS:-1000000}"
fi
echo "== bench_backup"
"$build/bench/bench_backup" "$demo"
echo "== bench_appserver"
"$build/bench/bench_appserver" "$demo"
echo "== bench_editor"
"$build/bench/bench_editor" "$build/dist/Bin/cs_server" "$demo"
echo "== bench_dictionaries"
"$build/bench/bench_dictionaries" "$build/dist/Bin/cs_server" "$demo"
echo "== bench_groupchange"
"$build/bench/bench_groupchange" "$build/dist/Bin/cs_server" "$demo"
echo "== bench_ledger"
"$build/bench/bench_ledger" "$build/dist/Bin/cs_server" "$demo"
echo "== bench_import"
"$build/bench/bench_import" "$build/dist/Bin/cs_server" "$demo"
echo "== bench_cardissue"
"$build/bench/bench_cardissue" "$build/dist/Bin/cs_server" "$demo"
echo "== bench_cardread"
"$build/bench/bench_cardread" "$build/dist/Bin" "$demo"

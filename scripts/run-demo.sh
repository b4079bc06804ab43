#!/usr/bin/env bash
# Runs the card system on this machine: builds it, makes a demo installation in
# the build's install tree (Config.xml and a demo database), starts the
# application server on loopback, prints the demo users' passwords and starts
# the card editor. The server stops when the editor ends.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CS_BUILD:-$here/build}"
owners="${CS_DEMO_OWNERS:-20000}"

"$here/scripts/install-deps.sh"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja "${launcher[@]}"
cmake --build "$build" --parallel "$(nproc)" --target velmora cs_server configurator

root="$build/dist"
bin="$root/Bin"
mkdir -p "$root/Config" "$root/Data" "$root/Logs"

# The demo database is made once; later runs give the demo users new passwords
# (they are never kept anywhere in the clear).
if [ ! -f "$root/Data/CARDS.FDB" ]; then
  echo "Making the demo database with $owners owners (once)..."
  "$bin/cs_server" --root "$root" --demo "$owners"
else
  "$bin/cs_server" --root "$root" --demo-passwords
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo
  echo "No display: neither DISPLAY nor WAYLAND_DISPLAY is set, so the card editor cannot open its window."
  echo "Run scripts/run-demo.sh from a desktop session (or over ssh -X). The demo installation is ready in $root."
  exit 2
fi

out="$root/Logs/cs_server.out"
"$bin/cs_server" --root "$root" --port 0 --listen 127.0.0.1 --write-client-config >"$out" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 300); do
  grep -q "listening on" "$out" 2>/dev/null && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "cs_server did not start:" >&2
    cat "$out" >&2
    exit 1
  fi
  sleep 0.1
done
grep "listening on" "$out"
echo "The settings tool of this installation: $bin/configurator (run it beside the editor, or on its own)."
echo "Starting the card editor; log on as one of the demo users above."
"$bin/velmora"

#!/usr/bin/env bash
# Builds the Debian packages from a finished build and checks their contents,
# dependencies, maintainer scripts and systemd units.
# Usage: check-packages.sh BUILD_DIR
set -euo pipefail

build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-packages: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
declare -A contents=(
  [common]="./opt/cardsystem/Data -> /var/lib/cardsystem|./opt/cardsystem/Logs -> /var/log/cardsystem|./opt/cardsystem/README.md"
  [editor]="./opt/cardsystem/Bin/velmora|./opt/cardsystem/Bin/scproxy.so|./opt/cardsystem/Bin/scapi.ini|./opt/cardsystem/Bin/velmora.ENG|./opt/cardsystem/Bin/velmora.RUS"
  [appserver]="./opt/cardsystem/Bin/cs_server|./lib/systemd/system/cs_server.service"
  [usersserver]="./opt/cardsystem/Bin/users_server|./lib/systemd/system/users_server.service"
)
declare -A depends=(
  [common]="adduser"
  [editor]="cardsystem-common (= $version)|libqt6widgets6|gss-ntlmssp|libsane1|libtesseract5"
  [appserver]="cardsystem-common (= $version)|libqt6sql6-ibase|firebird3.0-server-core|firebird3.0-utils|libfbclient2|libsodium23"
  [usersserver]="cardsystem-common (= $version)|libqt6sql6-ibase|firebird3.0-server-core|firebird3.0-utils|gss-ntlmssp|libsodium23"
)
mkdir -p "$work/root"
for part in common editor appserver usersserver; do
  deb=("$work/debs/cardsystem-${part}_${version}_"*.deb)
  [ -f "${deb[0]}" ] || fail "no package cardsystem-$part"
  listing="$(dpkg-deb -c "${deb[0]}" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }')"
  IFS='|' read -ra want <<<"${contents[$part]}"
  for path in "${want[@]}"; do
    grep -qxF "$path" <<<"$listing" || fail "cardsystem-$part lacks $path"
  done
  # One root: nothing outside the tree but the units.
  if grep -vE '^\./(opt/cardsystem|lib/systemd/system)?(/|$)|^\./opt/$|^\./lib/$|^\./lib/systemd/$' <<<"$listing" | grep -q .; then
    fail "cardsystem-$part installs outside /opt/cardsystem: $(grep -vE '^\./(opt|lib)' <<<"$listing" | head -3)"
  fi
  deps="$(dpkg-deb -f "${deb[0]}" Depends)"
  IFS='|' read -ra want <<<"${depends[$part]}"
  for dep in "${want[@]}"; do
    grep -qF "$dep" <<<"$deps" || fail "cardsystem-$part does not depend on $dep (Depends: $deps)"
  done
  dpkg-deb -e "${deb[0]}" "$work/control-$part"
  for script in "$work/control-$part"/{postinst,prerm,postrm}; do
    [ -f "$script" ] && { sh -n "$script" || fail "$script does not parse"; }
  done
  dpkg-deb -x "${deb[0]}" "$work/root"
done
grep -q 'adduser --system' "$work/control-common/postinst" || fail "the common package makes no system user"

for unit in cs_server users_server; do
  file="$work/root/lib/systemd/system/$unit.service"
  for line in "User=cardsystem" "Restart=on-failure" "KillSignal=SIGTERM" "ExecStart=/opt/cardsystem/Bin/$unit --root /opt/cardsystem" \
              "ReadWritePaths=/var/lib/cardsystem /var/log/cardsystem /opt/cardsystem/Config" "WantedBy=multi-user.target"; do
    grep -qxF "$line" "$file" || fail "$unit.service lacks $line"
  done
  grep -q "systemctl enable $unit.service" "$work/control-$( [ $unit = cs_server ] && echo appserver || echo usersserver)/postinst" \
    || fail "the package of $unit does not enable its unit"
  if command -v systemd-analyze >/dev/null; then
    # Checked against the packaged program: the unit names it under /opt, which this machine need not have.
    sed "s#/opt/cardsystem#$work/root/opt/cardsystem#g" "$file" >"$work/$unit.service"
    out="$(systemd-analyze verify "$work/$unit.service" 2>&1)" || fail "systemd-analyze: $out"
    [ -z "$out" ] || fail "systemd-analyze: $out"
  fi
done

# The packaged (stripped) programs run from their tree.
mkdir -p "$work/inst"
"$work/root/opt/cardsystem/Bin/cs_server" --root "$work/inst" --init >/dev/null || fail "the packaged cs_server does not run"
"$work/root/opt/cardsystem/Bin/users_server" --root "$work/inst" --init >/dev/null || fail "the packaged users_server does not run"
echo "check-packages: 4 packages checked"

#!/usr/bin/env bash
# Installs every Debian package the system needs to build, run and test.
# Quick when everything is already present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # Qt 6
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-multimedia-dev
  libqt6sql6-ibase libqt6sql6-sqlite libqscintilla2-qt6-dev
  # Firebird 3: embedded engine, client library, utilities (gbak), headers;
  # the server for the shared-server test (run with a private configuration)
  firebird3.0-server-core firebird3.0-utils libfbclient2 firebird-dev firebird3.0-server
  # Debian packages and their units: dependencies by library, unit checks
  dpkg-dev systemd
  # NTLM over GSSAPI
  gss-ntlmssp libkrb5-dev krb5-user
  # password hashing
  libsodium-dev
  # peers for benchmarks
  libmuparser-dev liblua5.4-dev
  # card readers: PC/SC, and a private daemon with a virtual reader and card for its test
  libpcsclite-dev pcscd vsmartcard-vpcd vsmartcard-vpicc python3-virtualsmartcard python3-pycryptodome
  # GUI tests and screenshots
  xvfb xauth fonts-dejavu-core
  # the text of PDF files the contract tests print
  poppler-utils
  # the scanning library: SANE (its pnm and test backends in the tests), Tesseract with
  # English and Russian data, the OCR-B font of the passport pages the tests draw
  libsane-dev libsane1 sane-utils libtesseract-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-rus fonts-ocr-b
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
APT=(apt-get -o DPkg::Lock::Timeout=600 -y -q)
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO "${APT[@]}" update
$SUDO "${APT[@]}" install --no-install-recommends "${missing[@]}"

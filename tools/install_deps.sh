#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the main job need.
# Idempotent: packages already present are skipped, and apt is not touched when
# nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmicrohttpd-dev libcurl4-openssl-dev nlohmann-json3-dev
  libpcre2-dev libicu-dev libssl-dev
  python3.11 libpython3.11-dev pybind11-dev zlib1g-dev libexpat1-dev
  mono-mcs libcli11-dev libcsv-dev libgumbo-dev libzip-dev libxapian-dev
  libsecret-1-dev gnome-keyring dbus
  chromium
  wine64-tools libwine-dev
  libzstd-dev
  libarchive-dev
  libseccomp-dev
  wrk nginx python3-fastapi python3-uvicorn
  tk8.6-dev xvfb xdotool imagemagick libayatana-appindicator3-dev
  libsimdjson-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

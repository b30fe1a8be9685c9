#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and run.sh need.
# Idempotent and quiet when everything is present already.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6dbus6
    sqlite3 libsqlite3-dev
    dbus-daemon dbus-bin
    curl mount util-linux libglib2.0-bin
    # The statement's PDF: Qt GUI on the offscreen platform, with fonts to
    # draw; the tests read the PDF back with pdftotext.
    libqt6gui6 qt6-qpa-plugins fontconfig fonts-dejavu-core poppler-utils
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Non-interactive; safe to run again.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    libboost1.81-dev libboost-thread1.81-dev libboost-program-options1.81-dev
    libboost-filesystem1.81-dev libboost-url1.81-dev libboost-system1.81-dev
    libboost-chrono1.81-dev libboost-atomic1.81-dev
    libzmq3-dev cppzmq-dev
    libprotobuf-dev protobuf-compiler
    liblog4cplus-dev libopentracing-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libxerces-c-dev libyaml-cpp-dev liberfa-dev
    libsqlite3-dev sqlite3 libhiredis-dev redis-server
    procps python3 iproute2
)

# One dpkg query for the whole list: the tests run this script before every run, so the check that
# finds everything present must stay cheap.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
    awk '$2 == "install" && $3 == "ok" && $4 == "installed" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
    if ! grep -qxF "$p" <<<"$installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "install-deps: all packages present"
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

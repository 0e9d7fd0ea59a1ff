#!/usr/bin/env bash
# Installs with apt-get what the build (and, with --test, the tests) need.
# Skips what is there, so it can run before every build.
set -euo pipefail

packages=(build-essential cmake pkg-config qtbase5-dev qtbase5-dev-tools librabbitmq-dev libsimdjson-dev
          libpugixml-dev libsystemd-dev rabbitmq-server python3 python3-pika)
if [[ "${1:-}" == "--test" ]]; then
    # systemd: systemd-analyze checks the service unit; file and dpkg-dev
    # let cpack find the package's dependencies, lintian checks the package,
    # sudo's visudo its sudoers rule, prometheus's promtool the metrics file.
    packages+=(tshark python3-scapy amqp-tools openssl socat systemd file dpkg-dev lintian sudo prometheus)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if (( ${#missing[@]} )); then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # tshark asks whether non-root users may capture; they need not.
    echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

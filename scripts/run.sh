#!/usr/bin/env bash
# Builds the daemon and runs it in the foreground in run/, with a local
# RabbitMQ broker started when none answers on localhost:5672.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" iec_controller iec104_master platform_sim
if [[ -x "$root/scripts/broker.sh" ]]; then
    IEC_BROKER_OWNER=run.sh "$root/scripts/broker.sh" start
fi
mkdir -p "$root/run"
cd "$root/run"
exec "$root/build/bin/iec_controller"

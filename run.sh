#!/usr/bin/env bash
# Builds everything and starts the whole stack in the foreground: a private
# system bus (unless --system-bus), the energy manager stand-in, the mail API
# stand-in and zenqod with the ChargingSessions plugin. Data lives in ./var/.
#   ./run.sh [--port N] [--mail-port N] [--system-bus]
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

port=2222
mail_port=8025
use_system_bus=0
while [ $# -gt 0 ]; do
    case "$1" in
        --port) port=$2; shift ;;
        --mail-port) mail_port=$2; shift ;;
        --system-bus) use_system_bus=1 ;;
        *) echo "Unknown option: $1" >&2; exit 2 ;;
    esac
    shift
done

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

var=$root/var
mkdir -p "$var/spool" "$var/zenqod/settings"

# The plugin reaches the mail API stand-in through the deployment file, with a
# credential made for this run; only this user may read it, or the plugin
# refuses the file.
mail_domain=reports.zenqo.local
mail_credential="run:$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')"
(
    umask 077
    cat > "$var/zenqod/settings/mailapi.conf" <<CONF
[General]
baseUrl=http://127.0.0.1:$mail_port
domain=$mail_domain
sender=reports@$mail_domain
credential=$mail_credential
CONF
)
chmod 600 "$var/zenqod/settings/mailapi.conf"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [ -f "$var/bus/bus.pid" ]; then kill "$(cat "$var/bus/bus.pid")" 2>/dev/null || true; fi
}
trap cleanup EXIT INT TERM

if [ "$use_system_bus" = 0 ]; then
    DBUS_SYSTEM_BUS_ADDRESS=$(./scripts/start-private-bus.sh "$var/bus")
    export DBUS_SYSTEM_BUS_ADDRESS
fi

build/host/energymanager/zenqo-energymanager --state-file "$var/energymanager.json" &
pids+=($!)
build/host/mailapi/zenqo-mailapi --port "$mail_port" --spool "$var/spool" \
    --domain "$mail_domain" --credential "$mail_credential" &
pids+=($!)

bus_text=${DBUS_SYSTEM_BUS_ADDRESS:-the system bus of this machine}
export ZENQO_ENERGY_PLUGINS_EXTRA_PATH=$root/build/energyplugin
cat <<INFO
zenqod is starting.
  system bus:      $bus_text
  JSON-RPC (TCP):  127.0.0.1:$port   (one JSON object per line)
  mail API:        http://127.0.0.1:$mail_port, spool in $var/spool
  data:            $var/zenqod
Stop with Ctrl-C.
INFO
build/host/zenqod/zenqod --port "$port" --data-dir "$var/zenqod" &
pids+=($!)
wait "${pids[-1]}"

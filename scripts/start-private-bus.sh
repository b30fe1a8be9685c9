#!/usr/bin/env bash
# Starts a private dbus-daemon that stands in for the system bus and prints
# its address. Usage: start-private-bus.sh DIR  (the socket, config and pid
# file go there; the directory is made private to the current user)
set -euo pipefail
dir=$1
mkdir -p "$dir"
chmod 700 "$dir"
config=$(<"$(dirname "$0")/private-system-bus.conf.in")
config=${config//@SOCKET_PATH@/$dir/system_bus_socket}
config=${config//@POLICY_SCOPE@/user=\"$(id -un)\"}
printf '%s\n' "$config" > "$dir/bus.conf"
dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=3 3>"$dir/bus.pid"

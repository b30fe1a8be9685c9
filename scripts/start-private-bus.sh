#!/usr/bin/env bash
# Starts a private dbus-daemon that stands in for the system bus and prints
# its address. Usage: start-private-bus.sh DIR POLICY_DIR  (the socket, config
# and pid file go to DIR, which is made private to the current user;
# POLICY_DIR holds the policy files as the build installs them)
#
# The bus keeps the rules of a real system bus, under which the policy files
# let only root own the services' names: it is started as root, as the stack
# runs when installed.
set -euo pipefail
dir=$1
policy_dir=$2
if [ "$(id -u)" != 0 ]; then
    echo "start-private-bus.sh: the private bus keeps the system bus rules, under which only root may own" \
        "the services' names; start it as root" >&2
    exit 1
fi
if ! [ -d "$policy_dir" ]; then
    echo "start-private-bus.sh: no bus policy files in $policy_dir; build the project first" >&2
    exit 1
fi
mkdir -p "$dir"
chmod 700 "$dir"
config=$(<"$(dirname "$0")/private-system-bus.conf.in")
config=${config//@SOCKET_PATH@/$dir/system_bus_socket}
config=${config//@POLICY_DIR@/$policy_dir}
printf '%s\n' "$config" > "$dir/bus.conf"
dbus-daemon --config-file="$dir/bus.conf" --fork --print-address=1 --print-pid=3 3>"$dir/bus.pid"

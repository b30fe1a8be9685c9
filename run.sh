#!/usr/bin/env bash
# Builds what it runs and starts the whole stack in the foreground: a private
# system bus (unless --system-bus), the energy manager stand-in, the mail API
# stand-in and zenqod with the ChargingSessions plugin. Data lives in ./var/.
# The first start adds a simulated RFID wallbox and a car and assigns the car
# to the wallbox; --simulate also drives the wallbox through a charging
# session every few seconds.
#   ./run.sh [--port N] [--mail-port N] [--system-bus] [--simulate] [--no-build] [--debug]
# ZENQO_BUILD_DIR selects another build directory (default: build), ZENQO_VAR_DIR
# another data directory (default: var); --no-build (or ZENQO_SKIP_BUILD=1)
# runs what the build directory holds, without installing or building. The log
# shows warnings and the plugin's info lines; --debug shows every debug line.
# One stack per data directory: a second start on it says so and does nothing.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

port=2222
mail_port=8025
use_system_bus=0
simulate=0
debug=0
skip_build=${ZENQO_SKIP_BUILD:-0}
while [ $# -gt 0 ]; do
    case "$1" in
        --port|--mail-port)
            if [ $# -lt 2 ] || ! [[ $2 =~ ^[0-9]+$ ]] || [ "$2" -lt 1 ] || [ "$2" -gt 65535 ]; then
                echo "run.sh: $1 needs a port number from 1 to 65535" >&2; exit 2
            fi
            if [ "$1" = --port ]; then port=$2; else mail_port=$2; fi
            shift ;;
        --system-bus) use_system_bus=1 ;;
        --simulate) simulate=1 ;;
        --no-build) skip_build=1 ;;
        --debug) debug=1 ;;
        -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "run.sh: unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
    shift
done

build=${ZENQO_BUILD_DIR:-build}
case "$build" in /*) ;; *) build=$root/$build ;; esac
var=${ZENQO_VAR_DIR:-var}
case "$var" in /*) ;; *) var=$root/$var ;; esac

# A second stack on the same data directory would start its bus on the first
# one's socket and write the same database: it stops here, before it builds
# or writes anything. The lock goes with the last process of this stack.
mkdir -p "$var"
exec 9>>"$var/run.lock"
if ! flock -n 9; then
    holder=$(cat "$var/run.pid" 2>/dev/null || true)
    if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
        echo "run.sh: the stack on $var is already running (run.sh, pid $holder); stop it with Ctrl-C in its" \
            "terminal or kill $holder, or give this one another ZENQO_VAR_DIR." >&2
    else
        echo "run.sh: processes of an earlier run.sh${holder:+ (pid $holder)} still use $var; stop them first," \
            "or give this one another ZENQO_VAR_DIR." >&2
    fi
    exit 1
fi
echo $$ > "$var/run.pid"

# Warnings of every part and the plugin's info lines; a debug line per call
# would bury the banner and the simulator's lines. QT_LOGGING_RULES wins.
if [ "$debug" = 0 ]; then
    export QT_LOGGING_RULES=${QT_LOGGING_RULES:-"*.debug=false;*.info=false;ChargingSessions.info=true"}
fi

if [ "$skip_build" != 1 ]; then
    ./scripts/install-deps.sh
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # Only what runs here; the tests and benchmarks are test.sh's business.
    cmake --build "$build" --target zenqod chargingsessionsplugin zenqo-energymanager zenqo-mailapi \
        zenqo-rpc chargingsessions-tool
fi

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
simulator_pid=
bus_pid=
# Waits a bounded time for a process to go, then kills it.
stop_process() {
    local pid=$1 waited=0
    kill "$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
    # The simulator is a process group of its own: its sleep or client call goes
    # with it. It unplugs what it plugged in, while zenqod still runs.
    if [ -n "$simulator_pid" ]; then
        kill -TERM -- "-$simulator_pid" 2>/dev/null || true
        local waited=0
        while kill -0 "$simulator_pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
    fi
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[i]}"; done
    if [ -n "$simulator_pid" ]; then stop_process "$simulator_pid"; fi
    if [ -n "$bus_pid" ]; then stop_process "$bus_pid"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$use_system_bus" = 0 ]; then
    # The rules of a real system bus and the policy files as the build installs them.
    DBUS_SYSTEM_BUS_ADDRESS=$(./scripts/start-private-bus.sh "$var/bus" "$build/share/dbus-1/system.d")
    export DBUS_SYSTEM_BUS_ADDRESS
    bus_pid=$(cat "$var/bus/bus.pid")
fi

"$build/host/energymanager/zenqo-energymanager" --state-file "$var/energymanager.json" &
pids+=($!)
"$build/host/mailapi/zenqo-mailapi" --port "$mail_port" --spool "$var/spool" \
    --domain "$mail_domain" --credential "$mail_credential" &
pids+=($!)

bus_text=${DBUS_SYSTEM_BUS_ADDRESS:-the system bus of this machine}
export ZENQO_ENERGY_PLUGINS_EXTRA_PATH=$build/energyplugin
"$build/host/zenqod/zenqod" --port "$port" --data-dir "$var/zenqod" &
zenqod_pid=$!
pids+=($zenqod_pid)

rpc() { "$build/host/zenqo-rpc/zenqo-rpc" --port "$port" --timeout 5000 "$@"; }
fail() { echo "run.sh: $*" >&2; exit 1; }

for ((i = 0; ; i++)); do
    kill -0 "$zenqod_pid" 2>/dev/null || fail "zenqod stopped while starting"
    rpc --timeout 1000 JSONRPC.Hello >/dev/null 2>&1 && break
    [ $i -lt 300 ] || fail "zenqod does not answer on 127.0.0.1:$port"
    sleep 0.2
done

# Ids of the simulated thing classes and states (host/libzenqo-core/simulatedintegrations.h).
rfid_charger_class=27aed158-32a5-4089-938a-d3ee166268fc
car_class=b986fba6-4c6b-478e-89a1-9b3f94491792
serial_param=cc19d80b-9933-4a3b-82ef-4eaa830a98c7
plugged_in_state=4da61bc6-4cff-4005-967b-63806cf61615
charging_enabled_state=e30e75c3-131c-49fb-a238-5436e2103395
total_energy_state=34087f08-f07d-45ac-a3e7-357d1b642f8c
authorized_username_state=de4b4796-9e2a-4155-a107-4a7b3621330d
authorized_display_name_state=fa585606-db2f-4126-aeef-ccb8344cce41
authorized_tag_hash_state=0fc9b480-85e4-42a0-9aee-555d34307ae0

# The id of the configured thing of that class and name, or nothing.
find_thing() {
    local class=$1 name=$2 i id
    for ((i = 0; ; i++)); do
        id=$(rpc --get "things.$i.id" Integrations.GetThings 2>/dev/null) || return 0
        if [ "$(rpc --get "things.$i.thingClassId" Integrations.GetThings)" = "$class" ] \
            && [ "$(rpc --get "things.$i.name" Integrations.GetThings)" = "$name" ]; then
            echo "$id"
            return 0
        fi
    done
}
add_thing() {
    rpc --get thingId Integrations.AddThing "$1" || fail "could not add a thing: $1"
}

charger_id=$(find_thing "$rfid_charger_class" "Garage wallbox")
if [ -z "$charger_id" ]; then
    charger_id=$(add_thing "{\"thingClassId\": \"$rfid_charger_class\", \"name\": \"Garage wallbox\",
        \"thingParams\": [{\"paramTypeId\": \"$serial_param\", \"value\": \"WB-2026-0001\"}]}")
    echo "Added the simulated EV charger with RFID \"Garage wallbox\" (serial number WB-2026-0001)."
fi
car_id=$(find_thing "$car_class" "Family car")
if [ -z "$car_id" ]; then
    car_id=$(add_thing "{\"thingClassId\": \"$car_class\", \"name\": \"Family car\"}")
    echo "Added the simulated car \"Family car\"."
fi

# The energy manager stand-in over the bus, with busctl or else gdbus.
bus_call() {
    local method=$1; shift
    if command -v busctl >/dev/null; then
        local bus=(--system)
        [ -n "${DBUS_SYSTEM_BUS_ADDRESS:-}" ] && bus=(--address="$DBUS_SYSTEM_BUS_ADDRESS")
        busctl "${bus[@]}" call io.zenqo.energymanager /io/zenqo/energymanager io.zenqo.energymanager "$method" "$@"
    elif command -v gdbus >/dev/null; then
        local arguments=()
        [ "$method" = SetChargingConfiguration ] && arguments=("{'evChargerId': <'$5'>, 'assignedCarId': <'$8'>}")
        gdbus call --system --dest io.zenqo.energymanager --object-path /io/zenqo/energymanager \
            --method "io.zenqo.energymanager.$method" "${arguments[@]}"
    else
        fail "neither busctl (package systemd) nor gdbus (package libglib2.0-bin) is installed"
    fi
}
for ((i = 0; ; i++)); do
    configurations=$(bus_call chargingConfigurations 2>/dev/null) && break
    [ $i -lt 50 ] || fail "the energy manager stand-in is not on the bus"
    sleep 0.2
done
if [[ $configurations != *"$charger_id"*"$car_id"* && $configurations != *"$car_id"*"$charger_id"* ]]; then
    bus_call SetChargingConfiguration 'a{sv}' 2 evChargerId s "$charger_id" assignedCarId s "$car_id" >/dev/null \
        || fail "could not assign the car to the charger in the energy manager"
    echo "Assigned \"Family car\" to \"Garage wallbox\" in the energy manager."
fi

# One ExecuteAction that sets a writable state; extra members (the actor) may follow.
set_state() {
    local thing=$1 state=$2 value=$3 extra=${4:-} result
    result=$(rpc --get thingError Integrations.ExecuteAction "{\"thingId\": \"$thing\", \"actionTypeId\": \"$state\",
        \"params\": [{\"paramTypeId\": \"$state\", \"value\": $value}]$extra}") || return 1
    [ "$result" = ThingErrorNoError ] || { echo "run.sh: setting state $state of $thing: $result" >&2; return 1; }
}
meter_reading() {
    local json
    json=$(rpc --compact Integrations.GetThings "{\"thingId\": \"$charger_id\"}") || return 1
    [[ $json =~ \"stateTypeId\":\"$total_energy_state\",\"value\":([0-9.eE+-]+) ]] || return 1
    echo "${BASH_REMATCH[1]}"
}
# One charging session after another, fast enough to watch them pile up.
# Charging is switched on just before the plug-in: a session takes the newest
# switch-on within minutes of its plug-in as its trigger, and with sessions
# seconds apart a switch-on after the plug-in would lose to the previous one.
# The simulated charger's own meter counts the energy, at the power a real
# wallbox gives (11 kW), so the sessions pass "chargingsessions check".
simulate_sessions() {
    local users=("anna:Anna Berger" "ben:Ben Kofler") session=0 meter user name tag plugged=0
    # Stopped (run.sh ends): a car this simulator plugged in is unplugged, so
    # the next start finds no session of it to take over. The simulated meter
    # counts once a second: after a moment longer, even a session stopped
    # just after its plug-in has energy for its time.
    unplug() {
        if [ "$plugged" = 1 ]; then
            sleep 1.2
            set_state "$charger_id" "$charging_enabled_state" false || true
            set_state "$charger_id" "$plugged_in_state" false || true
        fi
        exit 0
    }
    trap unplug TERM INT
    # A car left plugged in by an earlier run ends its session first.
    set_state "$charger_id" "$charging_enabled_state" false && set_state "$charger_id" "$plugged_in_state" false \
        || { echo "run.sh: simulation stopped" >&2; return 1; }
    while true; do
        session=$((session + 1))
        IFS=: read -r user name <<<"${users[$((session % 2))]}"
        tag=$(printf 'tag-of-%s' "$user" | sha256sum | cut -c1-64)
        set_state "$charger_id" "$authorized_username_state" "\"$user\"" \
            && set_state "$charger_id" "$authorized_display_name_state" "\"$name\"" \
            && set_state "$charger_id" "$authorized_tag_hash_state" "\"$tag\"" \
            && set_state "$charger_id" "$charging_enabled_state" true \
                ", \"actorUsername\": \"$user\", \"actorDisplayName\": \"$name\", \"sourceName\": \"run.sh --simulate\"" \
            && plugged=1 && set_state "$charger_id" "$plugged_in_state" true \
            || { echo "run.sh: simulation stopped" >&2; return 1; }
        sleep 4
        set_state "$charger_id" "$charging_enabled_state" false \
            && set_state "$charger_id" "$plugged_in_state" false \
            || { echo "run.sh: simulation stopped" >&2; return 1; }
        plugged=0
        meter=$(meter_reading) || { echo "run.sh: simulation: cannot read the meter" >&2; return 1; }
        printf 'Simulated session %d: %s charged the Family car, meter now %.3f kWh.\n' "$session" "$name" "$meter"
        sleep 2
    done
}

cat <<INFO
zenqod is running.
  system bus:      $bus_text
  JSON-RPC (TCP):  127.0.0.1:$port   (one JSON object per line, or $build/host/zenqo-rpc/zenqo-rpc)
  mail API:        http://127.0.0.1:$mail_port, spool in $var/spool
  data:            $var/zenqod
  EV charger:      Garage wallbox  $charger_id
  car:             Family car      $car_id
In another terminal, for zenqo-rpc and chargingsessions:
  export ZENQO_RPC_PORT=$port${DBUS_SYSTEM_BUS_ADDRESS:+ DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS}
  $build/tools/chargingsessions/chargingsessions list
The log shows warnings and the plugin's info lines$([ "$debug" = 1 ] && echo " and every debug line" || echo " (--debug: every line)").
Stop with Ctrl-C.
INFO

if [ "$simulate" = 1 ]; then
    # Its own process group, so that stopping it takes its sleep and client call along.
    set -m
    simulate_sessions &
    simulator_pid=$!
    set +m
fi
wait "$zenqod_pid"

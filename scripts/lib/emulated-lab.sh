# shellcheck shell=bash
# Emulated lab shared by scripts/demo and scripts/sandbox: emulated devices
# (one on TCP/IP, a router with two devices behind it) and an emulated update
# server, all inside a private network namespace so that discovery never
# reaches the machine's own network. Sourced, not run:
#
#   lab_name=qmdemo          prefix of the namespace and temporary directory
#   source scripts/lib/emulated-lab.sh
#   lab_start                builds if needed, starts everything; sets $url
#   in_ns COMMAND...         runs a command inside the namespace
#
# Processes, namespace and temporary files are removed on every exit (also
# Ctrl-C). QM_BIN=DIR uses the programs in DIR instead of building into build/.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${QM_BIN:-$top/build/bin}
lab_name=${lab_name:-qmlab}

die() { echo "$(basename "$0"): $*" >&2; exit 1; }

DIRECT=40F5849A   # QM-Switch 2 on TCP/IP
ROUTER=5A17C0DE   # QM-Router 1 on TCP/IP
ROUTED=1234ABCD   # QM-DAC 4 behind the router
OTHER=0BADCAFE    # QM-ADC 8 behind the router
NEW_VERSION=2.13.0
NEW_BUILD=4800

ns="$lab_name-$$"
subnet="10.78.$(( $$ % 250 + 1 ))"
host_ip="$subnet.1"
device_ip="$subnet.2"
work=""
pids=()
url=""

lab_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$ns" 2>/dev/null
  [ -n "$work" ] && rm -rf "$work"
  exit "$status"
}

in_ns() { ip netns exec "$ns" "$@"; }

# Waits up to $3 seconds for a line containing $2 in file $1; prints it.
wait_line() {
  local file=$1 text=$2 limit=$(( ${3:-20} * 10 ))
  for _ in $(seq "$limit"); do
    if grep -m1 -F -- "$text" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

lab_start() {
  [ "$(id -u)" = 0 ] || die "needs root (it makes a private network namespace with ip netns)"
  command -v ip >/dev/null || die "needs the ip command (iproute2)"

  if [ -z "${QM_BIN:-}" ]; then
    for p in Updater quillomat-sim quillomat-update-server birdtool; do
      if [ ! -x "$bin/$p" ]; then
        echo "== building into $top/build"
        "$top/scripts/build" "$top/build" || die "build failed"
        break
      fi
    done
  fi
  for p in Updater quillomat-sim quillomat-update-server birdtool; do
    [ -x "$bin/$p" ] || die "missing $bin/$p"
  done

  work=$(mktemp -d "/tmp/$lab_name.XXXXXX")
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  ip netns add "$ns" || die "cannot create network namespace $ns"
  ip -n "$ns" link set lo up &&
    ip -n "$ns" link add qmv0 type veth peer name qmv1 &&
    ip -n "$ns" addr add "$host_ip/24" dev qmv0 &&
    ip -n "$ns" addr add "$device_ip/24" dev qmv1 &&
    ip -n "$ns" link set qmv0 up multicast on &&
    ip -n "$ns" link set qmv1 up multicast on || die "cannot set up network namespace $ns"

  # Firmware repository of the update server: an older and the current build
  # of generic images (serial number written in by the updater) with a loader.
  repo=$work/repo
  bird() {  # serial model version build
    mkdir -p "$repo/$1"
    "$bin/birdtool" pack -o "$repo/$1/$4.bird" --model "$2" --version "$3" --build "$4" \
      --generic --serial-address 0x8100 --descriptor-address 0x8200 \
      --firmware 0x8000:65536 --loader 0x10000000:1024 --loader-entry 0x10000000 ||
      die "birdtool failed"
  }
  bird "$DIRECT" "QM-Switch 2" 2.12.1 4711
  bird "$DIRECT" "QM-Switch 2" "$NEW_VERSION" "$NEW_BUILD"
  bird "$ROUTED" "QM-DAC 4" 2.11.0 3000
  bird "$ROUTED" "QM-DAC 4" "$NEW_VERSION" "$NEW_BUILD"
  echo "current=$NEW_BUILD" >"$repo/$DIRECT/device.conf"
  echo "current=$NEW_BUILD" >"$repo/$ROUTED/device.conf"

  local loader='"loader": {"block_size": 1024, "reboot_ms": 500, "new_firmware": "'$NEW_VERSION'", "new_build": '$NEW_BUILD'}'
  local tcp='"tcp": {"address": "'$device_ip'", "port": 0}'
  cat >"$work/devices.json" <<JSON
{"devices": [
  {"serial": "$DIRECT", "module": 2, "model": 13, "firmware": "2.12.1", "build": 4711,
   "name": "bench switch", $tcp, $loader},
  {"serial": "$ROUTER", "module": 4, "model": 26, "firmware": "2.12.1", "build": 4711,
   "name": "lab router", $tcp,
   "routed": [
     {"serial": "$ROUTED", "module": 6, "model": 17, "firmware": "2.11.0", "build": 3000,
      "name": "probe dac", $loader},
     {"serial": "$OTHER", "module": 8, "model": 16, "firmware": "2.12.0", "build": 4700,
      "name": "adc"}]}],
 "discovery": {"interface": "$device_ip"}}
JSON

  in_ns "$bin/quillomat-update-server" --repo "$repo" --host 127.0.0.1 --port 0 \
    >"$work/server.out" 2>"$work/server.err" &
  pids+=($!)
  in_ns "$bin/quillomat-sim" --log-packets "$work/packets.log" --control "$work/sim.sock" \
    "$work/devices.json" >"$work/sim.out" 2>"$work/sim.err" &
  pids+=($!)

  local line
  line=$(wait_line "$work/server.out" " serving " 20) || die "update server did not start: $(cat "$work/server.err")"
  # shellcheck disable=SC2034  # read by the scripts that source this file
  url=${line##* on }
  wait_line "$work/sim.out" "ready" 20 >/dev/null || die "device emulator did not start: $(cat "$work/sim.err")"
}

# The emulator's ready lines, indented.
lab_devices() { sed -n '/^ready$/q;p' "$work/sim.out" | sed 's/^/   /'; }

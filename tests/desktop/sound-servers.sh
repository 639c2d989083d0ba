#!/usr/bin/env bash
# Runs a private PipeWire (the server, WirePlumber and the PulseAudio service)
# for the sound-server tests, in the runtime directory the caller set up
# (XDG_RUNTIME_DIR, HOME). Started under dbus-run-session and a time-out by
# the test; stops all three on any signal or exit. Argument: a folder for the
# servers' logs, and the file "ready" once the PipeWire socket exists.
set -u
logs=$1
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait
}
trap stop EXIT
trap 'exit 0' TERM INT HUP
unset PULSE_SERVER PIPEWIRE_REMOTE
pipewire >"$logs/pipewire.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
  sleep 0.05
done
wireplumber >"$logs/wireplumber.log" 2>&1 &
pids+=($!)
pipewire-pulse >"$logs/pipewire-pulse.log" 2>&1 &
pids+=($!)
touch "$logs/ready"
wait

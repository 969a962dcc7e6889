#!/usr/bin/env bash
# One start-up of the bridge for hyperfine: start it, wait until GET /status is answered, then kill it.
# Usage: startup_probe.sh BRIDGE PORT (the environment gives the bridge BRIDGE_PORT=PORT and its home).
"$1" --headless >/dev/null 2>&1 &
bridge=$!
until { exec 3<>"/dev/tcp/127.0.0.1/$2"; } 2>/dev/null; do :; done
printf 'GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
read -r status <&3
kill -9 "$bridge"
wait "$bridge" 2>/dev/null
[[ $status == "HTTP/1.1 200"* ]]

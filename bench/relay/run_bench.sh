#!/usr/bin/env bash
# Relay speed on this machine, next to a reference measured in the same run:
#   1. deposits per second (durable, 1 KiB bodies) against nginx serving a static 1 KiB file,
#      both with the same wrk settings;
#   2. fetch latency of a signed mailbox fetch (10 envelopes waiting);
#   3. deposit-to-push latency p50/p99 with 1,000 open push sockets;
#   4. voice-room signal latency p50/p99 with 2,000 open room sockets (goal: p99 under 5 ms).
# Everything listens on 127.0.0.1 and stops when the script ends.
#
# Usage: bench/relay/run_bench.sh [BUILD_DIR]   (default build/release; needs brindamel-relay and
#        relay_push_bench in BUILD_DIR/bin, plus wrk, nginx and python3 with "cryptography")
#        WRK_SECONDS=N sets the length of the two throughput runs (default 10); runs long enough to
#        fill the relay's deposit log (about a minute at full speed) show the sustained rate.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build/release}"
relay_bin="$build/bin/brindamel-relay"
push_bin="$build/bin/relay_push_bench"
room_bin="$build/bin/relay_room_bench"
wrk_args=(-t4 -c128 "-d${WRK_SECONDS:-10}s")
for f in "$relay_bin" "$push_bin" "$room_bin"; do
  [ -x "$f" ] || { echo "missing $f (build the release preset first)" >&2; exit 1; }
done

tmp="$(mktemp -d)"
chmod 755 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# --- reference: nginx, static 1 KiB file ---
nginx_port="$(free_port)"
mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
head -c 1024 /dev/zero | tr '\0' 'x' > "$tmp/nginx/www/file"
chmod -R a+rX "$tmp/nginx"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/nginx/www;
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx/logs/start.log" &
pids+=($!)

# --- the relay ---
# Every client here comes from 127.0.0.1: lift the per-address connection cap above the 1,000 push
# sockets and wrk's connections (relays from before the cap do not know the option).
relay_args=(--listen 127.0.0.1:0 --data-dir "$tmp/relay-data")
if "$relay_bin" --help | grep -q -- --max-connections-per-address; then
  relay_args+=(--max-connections-per-address 4096)
fi
if "$relay_bin" --help | grep -q -- --max-room-sockets-per-address; then
  relay_args+=(--max-room-sockets-per-address 4096)
fi
"$relay_bin" "${relay_args[@]}" >"$tmp/relay.out" 2>"$tmp/relay.err" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$tmp/relay.out" 2>/dev/null && break
  sleep 0.1
done
relay_addr="$(sed -n 's/^listening on //p' "$tmp/relay.out")"
[ -n "$relay_addr" ] || { echo "relay did not start" >&2; cat "$tmp/relay.err" >&2; exit 1; }
for _ in $(seq 1 50); do
  curl -fs "http://127.0.0.1:$nginx_port/file" >/dev/null && break
  sleep 0.1
done

rps() { sed -n 's/^Requests\/sec: *//p'; }

echo "== deposits: wrk ${wrk_args[*]}, 1 KiB bodies, durable storage"
wrk "${wrk_args[@]}" -s "$here/deposit.lua" "http://$relay_addr/" | tee "$tmp/wrk-relay.txt"
echo "== reference: nginx static 1 KiB file, same wrk settings"
wrk "${wrk_args[@]}" "http://127.0.0.1:$nginx_port/file" | tee "$tmp/wrk-nginx.txt"
relay_rps="$(rps < "$tmp/wrk-relay.txt")"
nginx_rps="$(rps < "$tmp/wrk-nginx.txt")"
non2xx="$(grep -c 'Non-2xx' "$tmp/wrk-relay.txt" || true)"

echo "== fetch latency: signed GET of a mailbox holding 10 envelopes (wrk -t2 -c8 -d10s)"
fetch_url="$(python3 - "$relay_addr" <<'PY'
import hashlib, http.client, sys, time
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
addr = sys.argv[1]
key = Ed25519PrivateKey.generate()
pub = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
box = hashlib.sha256(b"brindamel-mailbox-v1" + pub).hexdigest()
host, port = addr.rsplit(":", 1)
for i in range(10):
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request("POST", "/v2/mailbox/%s/deposit?ttl=3600" % box, body=b"e" * 1024)
    assert c.getresponse().status == 200
    c.close()
ts = int(time.time() * 1000)
sig = key.sign(("brindamel-mailbox-auth-v1:%s:%d" % (box, ts)).encode()).hex()
print("http://%s/v2/mailbox/%s?pub=%s&ts=%d&sig=%s" % (addr, box, pub.hex(), ts, sig))
PY
)"
wrk -t2 -c8 -d10s --latency "$fetch_url" | tee "$tmp/wrk-fetch.txt"

echo "== deposit-to-push latency with 1,000 open push sockets"
BRINDAMEL_RELAY="$relay_addr" BRINDAMEL_PUSH_SOCKETS=1000 BRINDAMEL_PUSH_SAMPLES=2000 "$push_bin"

echo "== room signal latency with 2,000 open room sockets (250 rooms of 8)"
BRINDAMEL_RELAY="$relay_addr" BRINDAMEL_ROOM_SOCKETS=2000 BRINDAMEL_ROOM_SAMPLES=2000 "$room_bin"

echo
echo "deposits/s (relay, durable): $relay_rps   (non-2xx lines: $non2xx)"
echo "requests/s (nginx, static):  $nginx_rps"
python3 -c "import sys; r,n=float(sys.argv[1]),float(sys.argv[2]); print('ratio relay/nginx: %.2f (goal >= 0.50)' % (r/n))" "$relay_rps" "$nginx_rps"

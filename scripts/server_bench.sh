#!/usr/bin/env bash
# server_bench.sh [BUILD_DIR]: measures TabulonSvr on a loopback port (not a test; see the README):
#   - static-file requests per second with 50 concurrent clients (ab, package apache2-utils);
#   - conversions per second of the example report with 8 concurrent clients;
#   - the longest wait of a /gettaskstatus request while 8 conversions of a large report run.
# Everything lives in a temporary folder that is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
svr="$build/server/TabulonSvr"
[ -x "$svr" ] || { echo "build the tree first: bash scripts/build.sh" >&2; exit 1; }
command -v ab >/dev/null || { echo "ab is missing: apt-get install apache2-utils" >&2; exit 1; }

work=$(mktemp -d /tmp/tabulon-bench-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/home/wwwroot" "$work/cache" "$work/tmp" "$work/settings/software/ormand.kest/tabulon"
key="$work/settings/software/ormand.kest/tabulon"
python3 - "$key" "$port" "$work/cache/" <<'PY'
import struct, sys
key, port, cache = sys.argv[1], int(sys.argv[2]), sys.argv[3]
open(key + "/http_port", "wb").write(b"dword\n" + struct.pack("<I", port))
open(key + "/hidepath", "wb").write(b"dword\n" + struct.pack("<I", 0))
open(key + "/basedir", "wb").write(b"string\n" + cache.encode())
PY
cp "$root/examples/sales_by_region.htm" "$work/cache/example.htm"
head -c 4096 /dev/urandom | base64 > "$work/home/wwwroot/static.txt"
python3 - "$work/cache/large.htm" <<'PY'
import sys
rows = "".join("<TR><TD width=160>Customer %05d</TD><TD width=160>Item %d</TD><TD width=160>01/02/2024</TD>"
               "<TD width=160 align=right>%d.00</TD></TR>\n" % (r, r, r) for r in range(40))
page = ("<!--9876543210_PageMark_Head-->\n<TABLE border=0 cellspacing=0 cellpadding=2 width=640>\n" + rows +
        "</TABLE>\n<!--9876543210_PageMark_Foot-->\n")
open(sys.argv[1], "w").write("<HTML><BODY>\n" + page * 2000 + "</BODY></HTML>\n")
PY

TABULON_SYSTEM_SETTINGS_DIR="$work/settings" TABULON_USER_SETTINGS_DIR="$work/settings" \
TABULON_SERVER_HOME="$work/home" TABULON_SERVER_BIND=127.0.0.1 TMPDIR="$work/tmp" \
  "$svr" -startserver 2>"$work/server.log" &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/static.txt" && break
  sleep 0.1
done

base="http://127.0.0.1:$port"
convert="$base/tabulon.exe?filepath=file:$work/cache/example.htm&fileformat=xml&disposition=attachment"
large="$base/tabulon.exe?filepath=file:$work/cache/large.htm&fileformat=xml&disposition=attachment"

static_rps=$(ab -q -n 20000 -c 50 "$base/static.txt" | awk '/Requests per second/ {print $4}')
convert_rps=$(ab -q -n 400 -c 8 "$convert" | awk '/Requests per second/ {print $4}')

# The conversions run in curl processes of their own, so that the poller (one Python thread) measures
# the server and not its own interpreter's lock.
poll_status() {
  python3 - "$port" "$1" "$2" <<'PY'
import socket, sys, time
port, seconds, label = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
waits = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /gettaskstatus?1 HTTP/1.0\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
    waits.append(time.monotonic() - start)
    time.sleep(0.01)
waits.sort()
print("status polls %s: %d polls, longest wait %.1f ms, 99th percentile %.1f ms"
      % (label, len(waits), waits[-1] * 1000, waits[int(len(waits) * 0.99)] * 1000))
PY
}
poll_status 3 "on an idle server"
loaders=()
for _ in 1 2 3 4 5 6 7 8; do
  ( end=$((SECONDS + 9)); while ((SECONDS < end)); do curl -s -o /dev/null "$large"; done ) &
  loaders+=($!)
done
sleep 1
poll_status 7 "while 8 conversions of a 2000-page report run"
wait "${loaders[@]}"

echo "static file (4 KB), 50 clients: $static_rps requests/s"
echo "example report to XML Spreadsheet, 8 clients: $convert_rps conversions/s"
kill -TERM "$pid"
wait "$pid" || true
pid=""

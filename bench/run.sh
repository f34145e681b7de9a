#!/usr/bin/env bash
# Loopback benchmarks of the transfer engine against the curl command line.
#   bench/run.sh            builds (Release), then runs everything and prints a table
# Environment: BENCH_TMP (scratch folder parent, default /tmp), BENCH_UPLOAD_MB (upload size in
# MiB, default 1024), BENCH_RUNS (runs per timed figure, best one counts, default 3),
# BENCH_CAP_SECONDS (length of each speed-cap run, default 20), BENCH_BUILD_DIR.
# Exits non-zero only when something fails to run, never for a missed target.
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$SRC/build-bench}
RUNS=${BENCH_RUNS:-3}
UPLOAD_MB=${BENCH_UPLOAD_MB:-1024}
CAP_SECONDS=${BENCH_CAP_SECONDS:-20}
PY=/usr/bin/python3
NGINX=/usr/sbin/nginx
GIB=1073741824

die() { echo "run.sh: $*" >&2; exit 1; }
note() { echo "== $*"; }

for tool in curl sha256sum "$NGINX" "$PY"; do
    command -v "$tool" >/dev/null || die "missing $tool"
done

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/ferrybench.XXXXXX")
chmod 755 "$WORK"
NGINX_PID=
STANDIN_PID=
cleanup() {
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
    [ -n "$STANDIN_PID" ] && kill "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The driver never sees the caller's HOME (it also makes its own scratch HOME).
export HOME="$WORK/home"
mkdir -p "$HOME"
export QT_LOGGING_RULES='*.debug=false'

note "building (Release) in $BUILD"
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target ferrybench ferrydesk_core -j2 >"$WORK/build.log" 2>&1 ||
    { tail -40 "$WORK/build.log" >&2; die "build failed"; }
BENCH="$BUILD/bench/ferrybench"

free_port() {
    "$PY" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# "key=value" field of a driver line.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# Larger of two decimal numbers.
maxof() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
mbps() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? n / s / 1e6 : 0) }'; }

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
note "machine: $(nproc) cores, load average $LOAD_BEFORE (shared with other builds)"

# --- files and the loopback web server -------------------------------------------------------
mkdir -p "$WORK/www" "$WORK/out"
note "writing the 1 GiB test file (random bytes)"
head -c "$GIB" /dev/urandom >"$WORK/www/big.bin"
BIG_SHA=$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)
chmod 644 "$WORK/www/big.bin"

HTTP_PORT=$(free_port)
# The service's link answer, pointing at the file on the loopback server.
printf '<r><value>1</value><direct_link>http://127.0.0.1:%s/big.bin</direct_link><size>%s</size><playable>0</playable></r>\n' \
    "$HTTP_PORT" "$GIB" >"$WORK/www/link.xml"
chmod 644 "$WORK/www/link.xml"
sed -e "s|@WORK@|$WORK|g" -e "s|@PORT@|$HTTP_PORT|g" -e "s|@ROOT@|$WORK/www|g" \
    "$SRC/bench/nginx.conf" >"$WORK/nginx.conf"
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log" &
NGINX_PID=$!
FILE_URL="http://127.0.0.1:$HTTP_PORT/big.bin"
LINK_URL="http://127.0.0.1:$HTTP_PORT/link.xml"
for _ in $(seq 50); do
    curl -sf -o /dev/null "$LINK_URL" && break
    sleep 0.1
done
curl -sf -o /dev/null "$LINK_URL" || die "nginx did not start (see $WORK/nginx-error.log)"
note "nginx on 127.0.0.1:$HTTP_PORT (sendfile on)"

# --- 1. download -----------------------------------------------------------------------------
# curl and the engine take turns, each after a sync, so neither pays for the other's write-back.
note "download: curl and the engine in turns, best of $RUNS each"
CURL_DL=0
ENGINE_DL=0
for i in $(seq "$RUNS"); do
    rm -f "$WORK/out/"*
    sync
    t=$(curl -s -o "$WORK/out/curl.bin" -w '%{time_total}' "$FILE_URL")
    size=$(stat -c %s "$WORK/out/curl.bin")
    [ "$size" = "$GIB" ] || die "curl downloaded $size bytes"
    r=$(mbps "$size" "$t")
    echo "   curl run $i: ${t}s $r MB/s"
    CURL_DL=$(maxof "$CURL_DL" "$r")

    rm -f "$WORK/out/"*
    sync
    line=$("$BENCH" download "$LINK_URL" "$WORK/out/engine.bin") || die "engine download failed"
    echo "   engine run $i: $(grep '^download:' <<<"$line")"
    [ "$(field bytes "$line")" = "$GIB" ] || die "engine downloaded $(field bytes "$line") bytes"
    ENGINE_DL=$(maxof "$ENGINE_DL" "$(field rate_MBps "$line")")
    if [ "$i" = 1 ]; then
        sha=$(sha256sum "$WORK/out/engine.bin" | cut -d' ' -f1)
        [ "$sha" = "$BIG_SHA" ] || die "engine's file differs from the served file (sha256)"
        echo "   sha256 of the engine's file matches the served file"
    fi
done
rm -f "$WORK/out/"*

# --- 2. upload -------------------------------------------------------------------------------
UP_BYTES=$((UPLOAD_MB * 1048576))
if [ "$UP_BYTES" = "$GIB" ]; then
    UP_FILE="$WORK/www/big.bin"
else
    UP_FILE="$WORK/up.bin"
    head -c "$UP_BYTES" "$WORK/www/big.bin" >"$UP_FILE"
fi
cat >"$WORK/scenario.json" <<'EOF'
{"host": "127.0.0.1", "version_on_server": "2.56", "popup_url": null, "svr": null, "svp": null,
 "accounts": {"bench": {"password": "bench", "param1": "1", "reason1": "", "param2": "1",
   "reason2": "", "max_usp": 0, "tree": []}}}
EOF
"$PY" "$SRC/standin/ferrystandin.py" --scenario "$WORK/scenario.json" --ftp-port 0 \
    --state-dir "$WORK/standin" >"$WORK/standin.out" 2>"$WORK/standin.err" &
STANDIN_PID=$!
for _ in $(seq 100); do
    grep -q '^READY' "$WORK/standin.out" 2>/dev/null && break
    kill -0 "$STANDIN_PID" 2>/dev/null || die "stand-in service exited: $(cat "$WORK/standin.err")"
    sleep 0.1
done
READY=$(grep '^READY' "$WORK/standin.out") || die "stand-in service did not get ready"
FTP_PORT=$(sed -n 's/.* ftp=\([0-9]*\).*/\1/p' <<<"$READY")
FTP_HOME="$WORK/standin/ftp/bench"
PASSWORD=$("$BENCH" scramble bench)
note "upload of $UPLOAD_MB MiB to the stand-in FTP server (pyftpdlib) on 127.0.0.1:$FTP_PORT: curl -T and the engine in turns"

CURL_UP=0
ENGINE_UP=0
for i in $(seq "$RUNS"); do
    rm -f "$FTP_HOME"/*
    sync
    t=$(curl -s -T "$UP_FILE" -w '%{time_total}' "ftp://bench:$PASSWORD@127.0.0.1:$FTP_PORT/curl.bin")
    size=$(stat -c %s "$FTP_HOME/curl.bin")
    [ "$size" = "$UP_BYTES" ] || die "curl -T stored $size bytes"
    r=$(mbps "$size" "$t")
    echo "   curl -T run $i: ${t}s $r MB/s"
    CURL_UP=$(maxof "$CURL_UP" "$r")

    rm -f "$FTP_HOME"/*
    sync
    line=$("$BENCH" upload "$UP_FILE" 127.0.0.1 "$FTP_PORT" bench bench --name engine.bin) ||
        die "engine upload failed"
    echo "   engine run $i: $(grep '^upload:' <<<"$line")"
    size=$(stat -c %s "$FTP_HOME/engine.bin")
    [ "$size" = "$UP_BYTES" ] || die "the engine stored $size bytes"
    ENGINE_UP=$(maxof "$ENGINE_UP" "$(field rate_MBps "$line")")
done
rm -f "$FTP_HOME"/*
kill "$STANDIN_PID" && wait "$STANDIN_PID" 2>/dev/null || true
STANDIN_PID=

# --- 3. speed caps ---------------------------------------------------------------------------
note "speed caps: ${CAP_SECONDS}s each"
rm -f "$WORK/out/capped.bin"*
GLOBAL_LINE=$("$BENCH" capped-download "$LINK_URL" "$WORK/out/capped.bin" --global-kbps 1000 \
    --seconds "$CAP_SECONDS") || die "capped download (global) failed"
echo "   $GLOBAL_LINE"
rm -f "$WORK/out/capped.bin"*
TRANSFER_LINE=$("$BENCH" capped-download "$LINK_URL" "$WORK/out/capped.bin" --transfer-kbps 500 \
    --seconds "$CAP_SECONDS") || die "capped download (per transfer) failed"
echo "   $TRANSFER_LINE"
rm -f "$WORK/out/capped.bin"*

# --- table -----------------------------------------------------------------------------------
verdict() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { print ((v >= lo && v <= hi) ? "met" : "MISSED") }'; }
DL_RATIO=$(ratio "$ENGINE_DL" "$CURL_DL")
UP_RATIO=$(ratio "$ENGINE_UP" "$CURL_UP")
G_RATE=$(field rate_KBps "$GLOBAL_LINE")
G_DEV=$(field deviation_pct "$GLOBAL_LINE")
T_RATE=$(field rate_KBps "$TRANSFER_LINE")
T_DEV=$(field deviation_pct "$TRANSFER_LINE")

echo
echo "Ferrydesk loopback benchmark ($(nproc) cores, load average $LOAD_BEFORE before, $(cut -d' ' -f1-3 /proc/loadavg) after;"
echo "machine shared with other builds). MB = 10^6 bytes, KB = 1024 bytes; best of $RUNS for rates."
printf '%-44s %12s %12s %9s  %s\n' "measure" "engine" "reference" "ratio" "target"
printf '%-44s %12s %12s %9s  %s\n' "download 1 GiB from nginx (MB/s)" "$ENGINE_DL" "$CURL_DL" \
    "$DL_RATIO" ">= 0.95 x curl: $(verdict "$DL_RATIO" 0.95 1e9)"
printf '%-44s %12s %12s %9s  %s\n' "FTP upload $UPLOAD_MB MiB to pyftpdlib (MB/s)" "$ENGINE_UP" \
    "$CURL_UP" "$UP_RATIO" ">= 0.9 x curl -T: $(verdict "$UP_RATIO" 0.9 1e9)"
printf '%-44s %12s %12s %9s  %s\n' "MaxDownSpeed 1000 KB/s, ${CAP_SECONDS}s (KB/s)" "$G_RATE" "1000" \
    "${G_DEV}%" "within +-10 %: $(verdict "$G_DEV" -10 10)"
printf '%-44s %12s %12s %9s  %s\n' "per-transfer 500 KB/s, ${CAP_SECONDS}s (KB/s)" "$T_RATE" "500" \
    "${T_DEV}%" "within +-10 %: $(verdict "$T_DEV" -10 10)"

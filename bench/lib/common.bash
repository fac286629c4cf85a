# Shared by the benchmark scripts (sourced, not run): a work directory and the processes
# started, both cleaned up on exit; free ports; reading a peer's first output line; CPU time
# of an iperf3 run through a process; waiting for a port to accept; tessikCore started by the
# driver; resident memory; idle connections held open by conn_hold.py, and idle streams
# through a SOCKS port by socks_bench.
# Callers add every PID they start to PIDS.

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port free on 127.0.0.1 for both TCP and UDP (DNS peers listen on both), below the
# ephemeral range: a port the kernel hands out for outgoing connections could be taken by one
# of the machine's many connects between this check and the bind of the server it is for. The
# ports handed out are noted, so that two servers not yet started never get the same one.
free_port() {
  python3 - "$WORK/ports" <<'PY'
import random, socket, sys
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
try:
    taken = set(open(sys.argv[1]).read().split())
except OSError:
    taken = set()
while True:
    port = random.randrange(10000, max(low, 10001))
    if str(port) in taken:
        continue
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        u.bind(("127.0.0.1", port)); t.bind(("127.0.0.1", port))
        open(sys.argv[1], "a").write("%d\n" % port)
        print(port)
        break
    except OSError:
        pass
    finally:
        t.close(); u.close()
PY
}
first_line() {
  local i
  for i in $(seq 1 200); do
    [ -s "$1" ] && { head -n 1 "$1"; return; }
    sleep 0.05
  done
}
# CPU ticks (user and system) of a process and of its reaped children; a comma-separated list
# of PIDs adds theirs up (a client made of two processes).
cpu_ticks() {
  local pid sum=0
  for pid in ${1//,/ }; do
    sum=$((sum + $(awk '{print $14 + $15 + $16 + $17}' "/proc/$pid/stat")))
  done
  echo "$sum"
}

# Stops the processes of STARTED, the last started first (a client before its server).
stop_pair() {
  local i
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do
    kill -TERM "${STARTED[i]}" 2>/dev/null
    wait "${STARTED[i]}" 2>/dev/null
  done
}

# iperf_run PORT PIDS SETTLE IPERF_ARGS...: iperf3 to 127.0.0.1:PORT with the given arguments;
# prints "bits_per_second bytes cpu_ticks" with the CPU ticks PIDS spent meanwhile, read SETTLE
# seconds after iperf3 ends (for children that must be reaped first); zeros when iperf3 failed.
iperf_run() {
  local port=$1 pid=$2 settle=$3 before after json
  shift 3
  before=$(cpu_ticks "$pid")
  json=$(iperf3 -c 127.0.0.1 -p "$port" -J "$@" 2>/dev/null)
  [ "$settle" != 0 ] && sleep "$settle"
  after=$(cpu_ticks "$pid")
  python3 -c '
import json, sys
try:
    s = json.loads(sys.argv[1])["end"]["sum_received"]
    print(s["bits_per_second"], s["bytes"], int(sys.argv[2]))
except (ValueError, KeyError):
    print(0, 1, 0)' "$json" $((after - before))
}

# Resident memory in KiB of a process, or of a comma-separated list of them added up.
rss_kib() {
  local pid sum=0
  for pid in ${1//,/ }; do
    sum=$((sum + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$sum"
}

# hold PORT N NAME: N idle connections held open until `release`; sets HELD and HOLDER. Waits
# HOLD_SETTLE seconds (default 1) after they are up, for the relay to finish setting them up.
hold() {
  mkfifo "$WORK/$3.fifo"
  python3 bench/conn_hold.py "$1" "$2" <"$WORK/$3.fifo" >"$WORK/$3.held" 2>/dev/null &
  HOLDER=$!
  PIDS+=("$HOLDER")
  exec 9>"$WORK/$3.fifo"
  local i
  for i in $(seq 1 900); do
    [ -s "$WORK/$3.held" ] && break
    sleep 0.1
  done
  HELD=$(awk '{print $2}' "$WORK/$3.held")
  sleep "${HOLD_SETTLE:-1}"
}
release() {
  exec 9>&-
  wait "$HOLDER" 2>/dev/null
  sleep 0.5
}

# wait_accepting PORT: until 127.0.0.1:PORT accepts (at most 10 s); fails when it never does.
wait_accepting() {
  local i
  for i in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# wait_listening PORT: until a TCP socket listens on PORT (at most 10 s), without connecting (a
# connection to a forward would reach its target: iperf3 then refuses the next test as busy).
wait_listening() {
  local i
  for i in $(seq 1 200); do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.05
  done
  return 1
}

# wait_udp_bound PORT: until a UDP socket is bound to PORT (at most 2 s).
wait_udp_bound() {
  local i
  for i in $(seq 1 40); do
    [ -n "$(ss -Hlun "sport = :$1")" ] && return 0
    sleep 0.05
  done
  return 1
}

# quic_peer_turn SERVER_PID PORT BYTES UNIT: one download of BYTES by quic_peer ($QUIC_PEER) from
# its server on PORT; prints "bits_per_second cpu" with the CPU of client and server together in
# UNIT, "ms/GiB" or "s/GB" ("0 0" when nothing arrived). Uses $WORK and $HZ.
quic_peer_turn() {
  local before after got secs
  before=$(cpu_ticks "$1")
  /usr/bin/time -f "%U %S" -o "$WORK/quic.time" "$QUIC_PEER" client "$2" "$3" \
    >"$WORK/quic.out" 2>/dev/null
  after=$(cpu_ticks "$1")
  read -r got secs <"$WORK/quic.out"
  awk -v g="${got:-0}" -v s="${secs:-0}" -v t=$((after - before)) -v hz="$HZ" -v u="$4" '{
    c = $1 + $2 + t / hz
    if (g <= 0 || s <= 0) print 0, 0
    else if (u == "s/GB") printf "%.0f %.3f\n", g * 8 / s, c / (g / 1e9)
    else printf "%.0f %.0f\n", g * 8 / s, c * 1000 / (g / 2^30)
  }' "$WORK/quic.time"
}

# start_tls_origin: nginx over TLS 1.3 on a free port (WEB_PORT) with a test certificate for
# bench.test and 127.0.0.1 ($WORK/cert.pem, $WORK/key.pem), serving $WORK/www with one file
# part<n>.bin of BYTES / n bytes for each n of STREAMS. Fails when nginx does not come up.
start_tls_origin() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=bench.test -addext subjectAltName=DNS:bench.test,IP:127.0.0.1 \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
  mkdir -p "$WORK/www" "$WORK/nginx"
  local n
  for n in $STREAMS; do truncate -s $((BYTES / n)) "$WORK/www/part$n.bin"; done
  # nginx's workers may run as another user.
  chmod a+rx "$WORK" "$WORK/www" && chmod a+r "$WORK"/www/*
  WEB_PORT=$(free_port)
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$WEB_PORT ssl;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.3;
    root $WORK/www;
  }
}
EOF
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >/dev/null 2>&1 &
  PIDS+=($!)
  wait_accepting "$WEB_PORT"
}

# plain_origin_conf PORT: writes $WORK/nginx/nginx.conf for nginx on [::1]:PORT answering
# every request with 200 "ok" (connection rows: only set-up counts). The caller starts nginx.
plain_origin_conf() {
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  server { listen [::1]:$1; location / { return 200 "ok\n"; } }
}
EOF
}

# take_turns ROUNDS FILE TURN WHO...: ROUNDS rounds in which each WHO takes a turn, the order
# rotating from round to round so that a drift in machine load favours nobody. A turn runs
# `TURN WHO` and appends "WHO <what it printed>" to FILE (emptied first).
take_turns() {
  local rounds=$1 file=$2 turn=$3 round i who
  shift 3
  : >"$file"
  for ((round = 0; round < rounds; round++)); do
    for ((i = 0; i < $#; i++)); do
      who=${*:$(((round + i) % $# + 1)):1}
      echo "$who $("$turn" "$who")" >>"$file"
    done
  done
}

# ratio A B: A / B to two places, "nan" when B is zero.
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print('%.2f' % (a / b) if b else 'nan')" "$1" "$2"; }

# start_core CORE PROFILE [PORT [NAME]]: tessikCore started by the scripts/ driver with PROFILE,
# its home in this run's own directory (not the user's; NAME tells a second core's apart); sets
# CORE_PID and CORE_MIXED (the mixed port the driver reports). Fails, printing the driver's
# first lines, when the core does not come up or PORT (default: the mixed port) does not accept.
start_core() {
  local out="$WORK/core${4:-}.out"
  XDG_CONFIG_HOME="$WORK/home${4:-}" python3 scripts/run_core.py "$1" "$2" >"$out" 2>&1 &
  PIDS+=($!)
  local i
  for i in $(seq 1 600); do
    grep -qs '^run: mixed port' "$out" && break
    sleep 0.05
  done
  CORE_PID=$(sed -n 's/^run: tessikCore started, pid \([0-9]*\)$/\1/p' "$out")
  CORE_MIXED=$(sed -n 's/^run: mixed port 127.0.0.1:\([0-9]*\).*/\1/p' "$out")
  if [ -z "$CORE_PID" ] || [ -z "$CORE_MIXED" ] || ! wait_accepting "${3:-$CORE_MIXED}"; then
    echo "tessikCore did not come up:"
    sed 's/^/  /' "$out" | head -20
    return 1
  fi
}

# idle_per_conn PID PORT NAME N: after 64 warm-up connections, N idle connections held through
# the relay PID listening on 127.0.0.1:PORT; sets IDLE_BASE and IDLE_RSS (VmRSS KiB before and
# while held), HELD and IDLE_PER (bytes per held connection).
idle_per_conn() {
  hold "$2" 64 "warm.$3"
  release
  IDLE_BASE=$(rss_kib "$1")
  hold "$2" "$4" "idle.$3"
  IDLE_RSS=$(rss_kib "$1")
  release
  IDLE_PER=$(( (IDLE_RSS - IDLE_BASE) * 1024 / (HELD > 0 ? HELD : 1) ))
}

# active_rss PID PORT STREAMS [IPERF_ARGS...]: after a short warm-up, drives STREAMS iperf3
# streams through the relay PID listening on 127.0.0.1:PORT for 4 s (further arguments go to
# iperf3, -R for the download direction); sets ACTIVE_BASE and ACTIVE_PEAK (VmRSS KiB before
# and at most during the run).
active_rss() {
  local client r _
  iperf3 -c 127.0.0.1 -p "$2" -P 8 -t 1 "${@:4}" >/dev/null 2>&1
  sleep 0.5
  ACTIVE_BASE=$(rss_kib "$1")
  iperf3 -c 127.0.0.1 -p "$2" -P "$3" -t 4 "${@:4}" >/dev/null 2>&1 &
  client=$!
  ACTIVE_PEAK=0
  for _ in $(seq 1 30); do
    sleep 0.1
    r=$(rss_kib "$1")
    [ "$r" -gt "$ACTIVE_PEAK" ] && ACTIVE_PEAK=$r
  done
  wait "$client"
}

# rss_settled PID: VmRSS (KiB) once it has stopped moving after clients went away (closing
# thousands of connections, and the allocator giving memory back after them, take a moment):
# two readings 0.5 s apart that agree within 1 %, no sooner than 1.5 s, or the last after 15 s.
rss_settled() {
  local prev cur i
  prev=$(rss_kib "$1")
  for i in $(seq 1 30); do
    sleep 0.5
    cur=$(rss_kib "$1")
    if [ $((cur > prev ? cur - prev : prev - cur)) -le $((prev / 100)) ] && [ "$i" -ge 3 ]; then
      break
    fi
    prev=$cur
  done
  echo "$cur"
}

# app_geo_data DIR: the small geo data files a release ships (the app's default DNS settings
# name a site list), written into DIR for TESSIK_BENCH_GEO, so no side ever downloads them.
app_geo_data() {
  local proto=engine/component/geodata/testdata
  mkdir -p "$1"
  protoc --encode=tessik.geodata.test.GeoSiteList -I "$proto" "$proto/geodata.proto" \
    <tests/app/testdata/geosite.txtpb >"$1/GeoSite.dat"
  perl engine/component/mmdb/testdata/write_mmdb.pl country "$1/Country.mmdb"
}

# held PORT COUNT NAME PID: COUNT idle streams through the SOCKS port PORT (of client PID) to
# the caller's sink (SINK_PORT, with the caller's SOCKS_BENCH), until `unheld`; sets HELD.
held() {
  mkfifo "$WORK/$3.fifo"
  "$SOCKS_BENCH" hold "127.0.0.1:$1" "127.0.0.1:$SINK_PORT" "$2" <"$WORK/$3.fifo" \
    >"$WORK/$3.held" 2>/dev/null &
  HOLDER=$!
  PIDS+=("$HOLDER")
  exec 9>"$WORK/$3.fifo"
  local i
  for i in $(seq 1 900); do
    grep -q "^ready" "$WORK/$3.held" 2>/dev/null && break
    sleep 0.1
  done
  HELD=$(awk '/^ready/ {print $2}' "$WORK/$3.held" | tail -n 1)
  # Let the client finish setting the streams up (a SOCKS reply may come before the upstream
  # handshake) and settle before reading memory: until its CPU time stops moving.
  settled "$4"
}
# settled PID: until PID used at most a tick of CPU in half a second, at most 15 s.
settled() {
  local i before
  for i in $(seq 1 30); do
    before=$(cpu_ticks "$1")
    sleep 0.5
    [ $(($(cpu_ticks "$1") - before)) -le 1 ] && break
  done
}
unheld() {
  exec 9>&-
  wait "$HOLDER" 2>/dev/null
  sleep 0.5
}

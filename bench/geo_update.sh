#!/usr/bin/env bash
# Geo databases replaced under load: a 50 MB site list and a 50 MB country database swapped in
# through POST /upgrade/geo while new connections pass the core at 1,000 per second under rules
# that look both up (GEOIP, then GEOSITE). Figures, against the same probe before the update in
# the same run: the longest gap between two answers during the update, the p99 connect-and-
# answer time during it as a ratio to before, and the core's peak RSS growth as a ratio to the
# larger file. Never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
RATE=${GEO_BENCH_RATE:-1000}
MB=${GEO_BENCH_MB:-50}
[ -x "$CORE" ] || { echo "geo_update.sh: $CORE not built, skipped"; exit 0; }
for bin in nginx perl python3; do
  command -v "$bin" >/dev/null || { echo "geo_update.sh: $bin missing, skipped"; exit 0; }
done
# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

www="$WORK/www"
mkdir -p "$www" "$WORK/nginx-temp"
echo ok >"$www/x"
perl engine/component/mmdb/testdata/write_mmdb.pl country "$WORK/small.mmdb"
for v in 1 2; do
  python3 bench/lib/gen_geo.py site "$WORK/site.$v" "$MB" "$v"
  python3 bench/lib/gen_geo.py mmdb "$WORK/small.mmdb" "$WORK/mmdb.$v" "$MB" "$v"
done
cp "$WORK/site.1" "$www/geosite.dat"
cp "$WORK/mmdb.1" "$www/country.mmdb"

port=$(free_port)
cat >"$WORK/nginx.conf" <<NGINX
worker_processes 1;
master_process off;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx-temp;
  proxy_temp_path $WORK/nginx-temp;
  fastcgi_temp_path $WORK/nginx-temp;
  uwsgi_temp_path $WORK/nginx-temp;
  scgi_temp_path $WORK/nginx-temp;
  server { listen 127.0.0.1:$port; root $www; }
}
NGINX
nginx -p "$WORK" -c "$WORK/nginx.conf" &
PIDS+=($!)
wait_accepting "$port" || { echo "geo_update.sh: nginx did not start"; exit 0; }

ctl=$(free_port)
cat >"$WORK/profile.yaml" <<PROFILE
external-controller: 127.0.0.1:$ctl
secret: bench
geox-url: {geosite: 'http://127.0.0.1:$port/geosite.dat', mmdb: 'http://127.0.0.1:$port/country.mmdb'}
dns: {enable: true, use-hosts: true, ipv6: false, nameserver: ['127.0.0.1:1']}
hosts: {bench.example.com: 127.0.0.1}
rules:
  - GEOIP,ZZ,REJECT
  - GEOSITE,cn,DIRECT
  - MATCH,DIRECT
PROFILE
start_core "$CORE" "$WORK/profile.yaml" || exit 0
# The first apply downloaded the first versions; the server now has the second.
cp "$WORK/site.2" "$www/geosite.dat.part" && mv "$www/geosite.dat.part" "$www/geosite.dat"
cp "$WORK/mmdb.2" "$www/country.mmdb.part" && mv "$www/country.mmdb.part" "$www/country.mmdb"

out=$(python3 bench/geo_update_probe.py "$CORE_MIXED" "$ctl" bench \
  "http://bench.example.com:$port/x" "$RATE" 5 3 "$CORE_PID")
echo "probe: $out"
field() { sed -n "s/.*$1=\([0-9.na-]*\).*/\1/p" <<<"$out"; }
file_kib=$(( $(stat -c %s "$WORK/site.2") / 1024 ))
growth=$(( $(field rss_peak_kib) - $(field rss_base_kib) ))
echo "longest gap between answers during the update: $(field max_gap_ms) ms (goal <= 50)"
echo "p99 during / before the update: $(ratio "$(field during_p99_ms)" "$(field before_p99_ms)") (goal <= 1.5)"
echo "peak RSS growth / larger file: $(ratio "$growth" "$file_kib") (goal <= 2)"

#!/usr/bin/env bash
# The SSH adapter through the core against OpenSSH's own forward, same machine, same run, to
# one sshd on loopback that offers only aes128-ctr and hmac-sha2-256 (libssh2 1.10 has neither
# AES-GCM nor ChaCha20-Poly1305, so both clients use the same cipher and MAC):
#  - ours: tessikCore whose `tunnels` forward to iperf3 through an "ssh" node;
#  - peer: `ssh -N -L` to the same iperf3.
# iperf3 with 1 and 8 streams, upload and download (-R); throughput ratio ours/peer (goal: at
# least 1.0) and the CPU seconds per GB of each client beside it. Rounds (SSH_BENCH_ROUNDS, 3)
# take turns; medians. Prints figures; never fails on them.
# Needs iperf3, sshd, ssh, ssh-keygen and python3; runs as root (sshd logs in root by key).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
SECONDS_PER_RUN=${SSH_BENCH_SECONDS:-4}
ROUNDS=${SSH_BENCH_ROUNDS:-3}

for bin in iperf3 ssh ssh-keygen python3 /usr/sbin/sshd; do
  command -v "$bin" >/dev/null || { echo "ssh.sh: $bin missing, skipped"; exit 0; }
done
[ -x "$CORE" ] || { echo "ssh.sh: $CORE not built, skipped"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "ssh.sh: needs root for sshd, skipped"; exit 0; }

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
HZ=$(getconf CLK_TCK)

mkdir -p /run/sshd
ssh-keygen -q -N "" -t ed25519 -f "$WORK/host" >/dev/null
ssh-keygen -q -N "" -t ed25519 -f "$WORK/user" >/dev/null
cp "$WORK/user.pub" "$WORK/authorized_keys"
SSHD_PORT=$(free_port)
cat >"$WORK/sshd_config" <<EOF
ListenAddress 127.0.0.1:$SSHD_PORT
HostKey $WORK/host
PidFile none
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
AuthorizedKeysFile $WORK/authorized_keys
AllowTcpForwarding yes
Ciphers aes128-ctr
MACs hmac-sha2-256
LogLevel ERROR
EOF
/usr/sbin/sshd -D -e -f "$WORK/sshd_config" >"$WORK/sshd.log" 2>&1 &
SSHD_PID=$!
PIDS+=($SSHD_PID)
wait_accepting "$SSHD_PORT" || { echo "ssh.sh: sshd did not start:"; cat "$WORK/sshd.log"; exit 0; }

IPERF_PORT=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >"$WORK/iperf3.log" 2>&1 &
PIDS+=($!)
wait_accepting "$IPERF_PORT"

# ---------------------------------------------------------------- ours: the core's forward
FORWARD=$(free_port)
HOST_KEY=$(cut -d' ' -f1,2 "$WORK/host.pub")
cat >"$WORK/client.yaml" <<EOF
mixed-port: $(free_port)
log-level: warning
proxies:
  - {name: s, type: ssh, server: 127.0.0.1, port: $SSHD_PORT, username: root,
     private-key: "$WORK/user", host-key: ["$HOST_KEY"]}
tunnels:
  - tcp,127.0.0.1:$FORWARD,127.0.0.1:$IPERF_PORT,s
rules:
  - MATCH,DIRECT
EOF
SKIP_SAFE_PATH_CHECK=true start_core "$CORE" "$WORK/client.yaml" "$FORWARD" ||
  { echo "ssh.sh: skipped"; exit 0; }
CORE_CLIENT=$CORE_PID

# ---------------------------------------------------------------- peer: ssh -N -L
PEER_PORT=$(free_port)
ssh -N -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
  -o Ciphers=aes128-ctr -o MACs=hmac-sha2-256 -i "$WORK/user" -p "$SSHD_PORT" \
  -L "127.0.0.1:$PEER_PORT:127.0.0.1:$IPERF_PORT" root@127.0.0.1 >"$WORK/ssh.log" 2>&1 &
SSH_PID=$!
PIDS+=($SSH_PID)
wait_accepting "$PEER_PORT" || { echo "ssh.sh: ssh -L did not start:"; cat "$WORK/ssh.log"; exit 0; }

# turn WHO: prints "bits_per_second cpu_seconds_per_GB" of the client side.
turn() {
  local port pid dir=()
  case $1 in
    ours-*) port=$FORWARD pid=$CORE_CLIENT ;;
    peer-*) port=$PEER_PORT pid=$SSH_PID ;;
  esac
  case $1 in *-down) dir=(-R) ;; esac
  iperf_run "$port" "$pid" 0 -t "$SECONDS_PER_RUN" -P "$STREAMS" "${dir[@]}" |
    awk -v hz="$HZ" '{ if ($2 > 1) printf "%s %.3f\n", $1, $3 / hz / ($2 / 1e9); else print 0, 0 }'
}

echo "SSH forward, aes128-ctr + hmac-sha2-256, iperf3 (medians of $ROUNDS rounds)"
printf '  %-8s %-5s %12s %10s %12s %10s %8s\n' streams dir "ours Gbit/s" "CPU s/GB" \
  "ssh Gbit/s" "CPU s/GB" ratio
for STREAMS in 1 8; do
  take_turns "$ROUNDS" "$WORK/turns" turn ours-up peer-up ours-down peer-down
  python3 - "$WORK/turns" "$STREAMS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    who, bps, cpu = line.split()
    if float(bps) > 0:
        rows.setdefault(who, []).append((float(bps), float(cpu)))
def med(who, i):
    return statistics.median(r[i] for r in rows[who]) if who in rows else 0
for d in ("up", "down"):
    o, p = med("ours-" + d, 0), med("peer-" + d, 0)
    print("  %-8s %-5s %12.2f %10.2f %12.2f %10.2f %8s" % (
        sys.argv[2], d, o / 1e9, med("ours-" + d, 1), p / 1e9, med("peer-" + d, 1),
        "%.2f" % (o / p) if p else "nan"))
PY
done

#!/usr/bin/env bash
# Load figures of the real service, each against a reference taken in the same run:
#   - "/health" and "/info" with wrk at 1, 64 and 256 connections, against
#     bench_minimal_beast_server answering the same bytes (requests per second, p99);
#   - 1,000 idle keep-alive connections held open: "/health" latency and resident memory,
#     also when each connection's one request had a 70 KB head;
#   - the service's idle resident memory;
#   - start-up of `vorlane-agent tcc-status` against /bin/true (hyperfine).
#
#   bench/run_http_load.sh [--build-dir DIR] [--duration SECONDS] [--quick] [--log DIR]
#
# Needs a release build (`cmake --preset bench && cmake --build --preset bench`) and wrk and
# hyperfine (scripts/install-deps.sh --bench). The agent runs as built, on its fixed address
# 127.0.0.1:8893, with a temporary HOME, key file and simulated-desktop root and self-update
# off; the reference server runs on a free loopback port. All traffic stays on 127.0.0.1.
# Whatever the script started is stopped on exit, and its temporary folder removed.
set -euo pipefail

cd "$(dirname "$0")/.."
build_dir=build/bench
duration=10
log_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --quick) duration=3; shift ;;
    --log) log_dir=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--duration SECONDS] [--quick] [--log DIR]" >&2; exit 2 ;;
  esac
done

agent_bin=$(realpath -m "$build_dir/vorlane-agent")
minimal_bin=$(realpath -m "$build_dir/bench/bench_minimal_beast_server")
idle_py=$(realpath bench/idle_connections.py)
for f in "$agent_bin" "$minimal_bin"; do
  if [ ! -x "$f" ]; then
    echo "run_http_load: $f is missing; build first: cmake --preset bench && cmake --build --preset bench" >&2
    exit 1
  fi
done
for tool in wrk hyperfine curl python3 ss; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_http_load: $tool is missing; run scripts/install-deps.sh --bench (as root)" >&2
    exit 1
  fi
done

readonly port=8893
readonly idle_count=1000
wrk_threads=${WRK_THREADS:-4}

work=$(mktemp -d /tmp/vorlane-load-XXXXXX)
agent_pid=""
minimal_pid=""
holder_pid=""

# Ends one process this script started: TERM, up to 5 s for it to go, then KILL.
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_pid "$holder_pid"
  stop_pid "$minimal_pid"
  stop_pid "$agent_pid"
  if [ -n "$log_dir" ]; then
    mkdir -p "$log_dir" && cp -r "$work"/. "$log_dir"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1,000 connections each hold a descriptor in the holder and in the server.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt 4096 ]; then
  hard=$(ulimit -Hn)
  if [ "$hard" = unlimited ] || [ "$hard" -ge 4096 ]; then ulimit -Sn 4096; fi
fi

port_busy() { ss -ltnH "sport = :$1" | grep -q .; }

mkdir -p "$work/home" "$work/sim" "$work/tmp"
agent_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" VORLANE_NATIVE_KEY_FILE="$work/agent.key"
  VORLANE_SIM_ROOT="$work/sim" VORLANE_SIM_LOG=/dev/null TMPDIR="$work/tmp"
  VORLANE_AGENT_SELFUPDATE=0)

# Starts the agent once 8893 is free (other tests use it too): waits up to 120 s for the
# port, tries three times, and insists that the answering process is ours (its pid).
start_agent() {
  local attempt
  for attempt in 1 2 3; do
    for _ in $(seq 240); do
      port_busy $port || break
      sleep 0.5
    done
    if port_busy $port; then
      echo "run_http_load: 127.0.0.1:$port stays in use" >&2
      return 1
    fi
    "${agent_env[@]}" "$agent_bin" serve 2>"$work/agent.err" &
    agent_pid=$!
    for _ in $(seq 100); do
      if ! kill -0 "$agent_pid" 2>/dev/null; then break; fi
      if curl -s --max-time 2 "http://127.0.0.1:$port/health" >"$work/health.json" 2>/dev/null &&
        grep -q "\"pid\":$agent_pid[,}]" "$work/health.json"; then
        return 0
      fi
      sleep 0.1
    done
    stop_pid "$agent_pid"
    agent_pid=""
    echo "run_http_load: agent start $attempt failed: $(cat "$work/agent.err")" >&2
  done
  return 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

start_agent
key=$(tr -d '[:space:]' <"$work/agent.key")
curl -s --max-time 5 -H "X-Vorlane-Agent-Key: $key" "http://127.0.0.1:$port/info" >"$work/info.json"
curl -s --max-time 5 "http://127.0.0.1:$port/health" >"$work/health.json"

"$minimal_bin" --route=/health="$work/health.json" --route=/info="$work/info.json" \
  2>"$work/minimal.err" &
minimal_pid=$!
minimal_port=""
for _ in $(seq 50); do
  minimal_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/minimal.err")
  [ -n "$minimal_port" ] && break
  sleep 0.1
done
if [ -z "$minimal_port" ]; then
  echo "run_http_load: the minimal server did not start: $(cat "$work/minimal.err")" >&2
  exit 1
fi
for path in /health /info; do
  if ! cmp -s <(curl -s --max-time 5 -H "X-Vorlane-Agent-Key: $key" "http://127.0.0.1:$port$path") \
    <(curl -s --max-time 5 "http://127.0.0.1:$minimal_port$path"); then
    echo "run_http_load: the two servers answer $path differently" >&2
    exit 1
  fi
done

sleep 1
idle_rss_agent=$(rss_kib "$agent_pid")
idle_rss_minimal=$(rss_kib "$minimal_pid")

# wrk_run NAME PORT PATH CONNECTIONS [SECONDS] -> "$work/wrk-NAME.txt"
wrk_run() {
  local name=$1 p=$2 path=$3 c=$4 d=${5:-$duration} t=$wrk_threads
  [ "$c" -lt "$t" ] && t=$c
  timeout $((d + 60)) wrk -t"$t" -c"$c" -d"${d}s" --latency \
    -H "X-Vorlane-Agent-Key: $key" "http://127.0.0.1:$p$path" >"$work/wrk-$name.txt" 2>&1 || true
}
# Requests per second, p99 in ms, max in ms and the error count of one wrk output.
wrk_rps() { awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$1"; }
to_ms='function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0;
  if (v ~ /m$/) return v * 60000; if (v ~ /s$/) return v * 1000; return v }'
wrk_p99() { awk "$to_ms"' $1 == "99%" {printf "%.2f", ms($2)}' "$1"; }
wrk_max() { awk "$to_ms"' $1 == "Latency" && NF >= 4 {printf "%.2f", ms($4)}' "$1"; }
wrk_errors() {
  awk '/Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10}
       /Non-2xx/ {n += $NF} END {print n + 0}' "$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
lt() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a != "" && a < b)}'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a != "" && a >= b)}'; }

echo "vorlane-agent load run $(date -u '+%Y-%m-%d %H:%M UTC'), ${duration}s per wrk run," \
  "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), file limit $(ulimit -n)"
echo
printf '%-8s %6s %12s %12s %7s %6s %12s %12s %7s\n' route conns agent_rps minimal_rps ratio \
  '>=0.5' agent_p99ms min_p99ms errors
for path in /health /info; do
  for c in 1 64 256; do
    name="${path#/}-$c"
    wrk_run "agent-$name" $port "$path" "$c"
    wrk_run "minimal-$name" "$minimal_port" "$path" "$c"
    a="$work/wrk-agent-$name.txt"
    m="$work/wrk-minimal-$name.txt"
    r=$(ratio "$(wrk_rps "$a")" "$(wrk_rps "$m")")
    ok=no
    ge "$r" 0.5 && ok=yes
    printf '%-8s %6s %12s %12s %7s %6s %12s %12s %7s\n' "$path" "$c" "$(wrk_rps "$a")" \
      "$(wrk_rps "$m")" "$r" "$ok" "$(wrk_p99 "$a")" "$(wrk_p99 "$m")" \
      "$(($(wrk_errors "$a") + $(wrk_errors "$m")))"
  done
done
for path in /health /info; do
  p99=$(wrk_p99 "$work/wrk-agent-${path#/}-64.txt")
  verdict="ABOVE GOAL"
  lt "$p99" 10 && verdict=OK
  echo "p99 of $path at 64 connections: ${p99} ms (goal: under 10 ms) $verdict"
done
sleep 1
after_rss_agent=$(rss_kib "$agent_pid")

# 1,000 idle keep-alive connections on each server, then "/health" on top: over one busy
# connection (wrk, 1 connection) and over 20 fresh connections (curl, one each).
idle_phase() {
  local name=$1 p=$2 pid=$3 field_bytes=${4:-0}
  rm -f "$work/ready-$name"
  python3 "$idle_py" "$p" $idle_count "$work/ready-$name" 600 "$field_bytes" \
    2>"$work/holder-$name.err" &
  holder_pid=$!
  for _ in $(seq 1200); do
    [ -s "$work/ready-$name" ] && break
    kill -0 "$holder_pid" 2>/dev/null || break
    sleep 0.1
  done
  held=$(cat "$work/ready-$name" 2>/dev/null || echo 0)
  sleep 1
  wrk_run "$name-idle" "$p" /health 1 "$(((duration + 1) / 2))"
  local fresh_max=0 t
  for _ in $(seq 20); do
    t=$(curl -s -o /dev/null --max-time 5 -w '%{time_total}' "http://127.0.0.1:$p/health" || echo 5)
    fresh_max=$(awk -v a="$fresh_max" -v b="$t" 'BEGIN {b *= 1000; print (b > a ? b : a)}')
  done
  echo "$held $(rss_kib "$pid") $(threads_of "$pid") $fresh_max" >"$work/idle-$name.txt"
  stop_pid "$holder_pid"
  holder_pid=""
}
idle_phase agent $port "$agent_pid"
idle_phase agent-long $port "$agent_pid" 70000
# The fixed port is shared with the end-to-end tests: give it back as soon as possible.
stop_pid "$agent_pid"
agent_pid=""
idle_phase minimal "$minimal_port" "$minimal_pid"

echo
echo "$idle_count idle keep-alive connections, then /health" \
  "(agent-long: each connection's one request had a 70 KB head):"
printf '%-10s %6s %9s %8s %12s %12s %14s\n' server held rss_MiB threads p99_ms max_ms \
  fresh_max_ms
for name in agent agent-long minimal; do
  read -r held rss threads fresh <"$work/idle-$name.txt"
  f="$work/wrk-$name-idle.txt"
  printf '%-10s %6s %9s %8s %12s %12s %14.2f\n' "$name" "$held" "$(mib "$rss")" "$threads" \
    "$(wrk_p99 "$f")" "$(wrk_max "$f")" "$fresh"
done
read -r held rss threads fresh <"$work/idle-agent.txt"
worst=$(awk -v a="$(wrk_max "$work/wrk-agent-idle.txt")" -v b="$fresh" \
  'BEGIN {print (a > b ? a : b)}')
verdict="ABOVE GOAL"
[ "$held" -ge $idle_count ] && lt "$worst" 50 && verdict=OK
echo "agent: $held held, slowest /health ${worst} ms (goal: all $idle_count held, under 50 ms) $verdict"

echo
echo "resident memory of the service: idle after start $(mib "$idle_rss_agent") MiB," \
  "idle after the wrk runs $(mib "$after_rss_agent") MiB" \
  "(minimal server idle after start: $(mib "$idle_rss_minimal") MiB)"

echo
stop_pid "$minimal_pid"
minimal_pid=""
(cd "$work" && "${agent_env[@]}" hyperfine -N --warmup 10 --runs 300 --style none \
  --export-json "$work/hyperfine.json" /bin/true "$agent_bin tcc-status" >"$work/hyperfine.txt" 2>&1) ||
  { cat "$work/hyperfine.txt" >&2; exit 1; }
python3 - "$work/hyperfine.json" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
true, agent = r[0], r[1]
print("command start-up (hyperfine, 300 runs):")
for name, x in (("/bin/true", true), ("vorlane-agent tcc-status", agent)):
    print(f"  {name:26} mean {x['mean'] * 1000:7.3f} ms  median {x['median'] * 1000:7.3f} ms"
          f"  stddev {x['stddev'] * 1000:6.3f} ms")
print(f"  ratio tcc-status / true: {agent['mean'] / true['mean']:.2f}"
      f" (+{(agent['mean'] - true['mean']) * 1000:.3f} ms)")
EOF

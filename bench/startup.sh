#!/usr/bin/env bash
# Whole-process figures of the headless app: time from start to the first
# answer of /api/status with an existing certificate, and resident memory
# when idle. Runs itself inside a loopback-only network namespace.
#
#   bench/startup.sh [path/to/nimbrel] [runs]
#
# Goals: start-up under 150 ms, idle resident memory under 40 MB. The
# figures are reported, never asserted.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/nimbrel}
runs=${2:-10}
if [ -z "${NIMBREL_BENCH_NETNS:-}" ]; then
  exec env NIMBREL_BENCH_NETNS=1 scripts/netns-run "$0" "$bin" "$runs"
fi

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
export NIMBREL_DATA_DIR=$data NIMBREL_LOCAL_ADDR=127.0.0.1:18090 NIMBREL_PHONE_ADDR=127.0.0.1:18443
export DISPLAY= WAYLAND_DISPLAY=
url=http://127.0.0.1:18090/api/status

now_ns() { date +%s%N; }

# One run: start, poll until the status answers, then stop. Prints the
# milliseconds to the first answer.
run_once() {
  local start pid ms
  start=$(now_ns)
  "$bin" --headless >/dev/null 2>&1 &
  pid=$!
  until curl -sf -o /dev/null --max-time 1 "$url"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "the app ended early" >&2; exit 1; fi
  done
  ms=$(( ($(now_ns) - start) / 1000000 ))
  kill -TERM "$pid"
  wait "$pid" || true
  echo "$ms"
}

run_once >/dev/null  # makes the certificate
times=()
for _ in $(seq "$runs"); do times+=("$(run_once)"); done
# Idle memory: two seconds after the first answer.
rss_kb=$(
  "$bin" --headless >/dev/null 2>&1 &
  pid=$!
  until curl -sf -o /dev/null --max-time 1 "$url"; do sleep 0.01; done
  sleep 2
  awk '/^VmRSS/ {print $2}' "/proc/$pid/status"
  kill -TERM "$pid"
  wait "$pid" || true
)

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | awk -v n="$runs" 'NR == int((n + 1) / 2)')
best=$(echo "$sorted" | head -1)
worst=$(echo "$sorted" | tail -1)
echo "start-up to first /api/status answer (existing certificate, $runs runs):" \
  "median ${median} ms, best ${best} ms, worst ${worst} ms (goal < 150 ms)"
echo "idle resident memory, headless: $((rss_kb / 1024)) MB (${rss_kb} kB) (goal < 40 MB)"

# Shared by the server benchmarks (sourced): a work folder and started processes cleaned up on exit, a process's
# CPU ticks, and waiting for a URL to answer.
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# User plus system CPU of process $1 (all its threads), in clock ticks.
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# Waits up to 20 s for a successful answer from URL $1.
wait_for() {
  for _ in $(seq 1 400); do
    curl -sf -o /dev/null "$1" && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2
  return 1
}

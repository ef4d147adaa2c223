# Sourced by the bench scripts: `measure URL HEADER...` runs wrk with $wrk_threads threads and
# $connections connections, a 2 s warm-up and then $seconds s with latencies, and prints
# "requests/s p50-ms bad", where bad counts non-2xx/3xx answers plus one for any socket error.
measure() {
  local target=$1
  shift
  local headers=()
  for h in "$@"; do headers+=(-H "$h"); done
  wrk -t"${wrk_threads:-2}" -c"$connections" -d2s "${headers[@]}" "$target" >/dev/null
  wrk -t"${wrk_threads:-2}" -c"$connections" -d"${seconds}s" --latency "${headers[@]}" "$target" |
    python3 -c '
import re, sys
text = sys.stdin.read()
rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
value, unit = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
p50 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
errors = re.search(r"Socket errors:.*", text)
print(rate, p50, (int(bad.group(1)) if bad else 0) + (1 if errors else 0))'
}

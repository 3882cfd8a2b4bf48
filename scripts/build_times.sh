#!/usr/bin/env bash
# Where build time goes: the slowest steps of the latest build of each output,
# then the time summed per target, from Ninja's log.
#   scripts/build_times.sh [build-dir] [count]    (defaults: build, 15)
# Times are the wall-clock seconds Ninja saw per step; a step that ccache
# served shows the short time it took then.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-${ORVANE_BUILD_DIR:-build}}
count=${2:-15}
log="$dir/.ninja_log"
if [ ! -f "$log" ]; then
  echo "no Ninja log in $dir: build first (scripts/dev.sh build)" >&2
  exit 1
fi

# A log line: start ms, end ms, mtime, output, command hash. Ninja appends one
# per step it runs, so the last line of an output is its latest build. Outputs
# the build no longer makes (e.g. after the batches changed) are left out.
latest() {
  ninja -C "$dir" -t targets all | sed 's/: [^:]*$//' |
    awk -F '\t' 'FNR == NR { current[$1] = 1; next }
                 !/^#/ && ($4 in current) { ms[$4] = $2 - $1 }
                 END { for (o in ms) printf "%.2f\t%s\n", ms[o] / 1000, o }' - "$log" |
    sort -t$'\t' -k1,1rn
}

echo "slowest steps (seconds):"
latest | head -n "$count" | awk -F '\t' '{ printf "%8.2f  %s\n", $1, $2 }'
echo
echo "per target (seconds, steps):"
latest | awk -F '\t' '
  { t = "(links and other steps)"
    if (match($2, /CMakeFiles\/[^\/]+\.dir\//)) t = substr($2, RSTART + 11, RLENGTH - 16)
    sum[t] += $1; n[t]++; total += $1 }
  END { for (t in sum) printf "%8.2f  %4d  %s\n", sum[t], n[t], t | "sort -rn"
        close("sort -rn")
        printf "%8.2f  %4d  all steps\n", total, NR }'

#!/usr/bin/env bash
# Runs every benchmark program of bench/ and writes bench/RESULTS.md: one table per program with
# each figure, the baseline the benchmark measured in the same run (protocol floor, single-pass
# aggregation, dd-style I/O) and their ratio, as the benchmark's counters give them.
# Build folder: $BUILD_DIR (default build-bench, a Release build).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQ5_BUILD_BENCH=ON >/dev/null
cmake --build "$dir"
out=bench/RESULTS.md
json=$(mktemp -d)
trap 'rm -rf "$json"' EXIT
export QT_QPA_PLATFORM=offscreen
for program in "$dir"/bench/q5_*_bench; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  echo "running $name" >&2
  if ! "$program" --benchmark_format=json --benchmark_out="$json/$name.json" \
       --benchmark_out_format=json >/dev/null 2>"$json/$name.err"; then
    echo "$name failed:" >&2
    cat "$json/$name.err" >&2
    exit 1
  fi
done
python3 - "$json" "$out" <<'PY'
import glob, json, os, sys, datetime
folder, out = sys.argv[1], sys.argv[2]
lines = ["# Benchmark results", "",
         "Written by `scripts/bench-report.sh` on %s. Each row is one benchmark; its counters hold the"
         " baseline it measured in the same run and the ratio to it." % datetime.date.today(), ""]
for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
    data = json.load(open(path))
    ctx = data.get("context", {})
    lines += ["## %s" % os.path.basename(path)[:-5], "",
              "%s CPUs at %s MHz, build %s." % (ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?"),
                                                 ctx.get("library_build_type", "?")), ""]
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
            "iterations", "real_time", "cpu_time", "time_unit", "family_index",
            "per_family_instance_index", "aggregate_name", "aggregate_unit", "label"}
    lines += ["| benchmark | iterations | real time | cpu time | figures and baselines |",
              "|---|---:|---:|---:|---|"]
    for b in data.get("benchmarks", []):
        counters = ", ".join("%s = %.4g" % (k, v) for k, v in b.items()
                             if k not in skip and isinstance(v, (int, float)))
        unit = b.get("time_unit", "")
        lines.append("| %s | %s | %.4g %s | %.4g %s | %s |" % (
            b["name"], b.get("iterations", ""), b.get("real_time", 0), unit,
            b.get("cpu_time", 0), unit, counters or "-"))
    lines.append("")
open(out, "w").write("\n".join(lines))
print("wrote", out)
PY

#!/usr/bin/env bash
# Runs every benchmark program of bench/ and writes bench/RESULTS.md: one table per program with
# each figure, the baseline the benchmark measured in the same run (protocol floor, single-pass
# aggregation, dd-style I/O) and their ratio, as the benchmark's counters give them, plus the
# ratios between benchmarks that a program prints after its run. Rows without any baseline are
# listed at the end of the file and on stderr.
# Build folder: $BUILD_DIR (default build-bench, a Release build).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
# -O2, as distributions build the program: g++ 12 at -O3 reports a false -Wrestrict inside
# std::string concatenation, which -Werror turns into a failed build.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DQ5_BUILD_BENCH=ON -DQ5_WERROR=ON >/dev/null
cmake --build "$dir"
out=bench/RESULTS.md
json=$(mktemp -d)
trap 'rm -rf "$json"' EXIT
export QT_QPA_PLATFORM=offscreen
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$dir/CMakeCache.txt")
build_flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$dir/CMakeCache.txt")
for program in "$dir"/bench/q5_*_bench; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  echo "running $name" >&2
  # The console output is kept: some programs print their ratios (figure / baseline of the
  # same run) after the table.
  if ! "$program" --benchmark_format=json --benchmark_out="$json/$name.json" \
       --benchmark_out_format=json >"$json/$name.out" 2>"$json/$name.err"; then
    echo "$name failed:" >&2
    cat "$json/$name.err" >&2
    exit 1
  fi
done
python3 - "$json" "$out" "$build_type $build_flags" <<'PY'
import glob, json, os, re, sys, datetime
folder, out, build = sys.argv[1], sys.argv[2], sys.argv[3]
lines = ["# Benchmark results", "",
         "Written by `scripts/bench-report.sh` on %s from a `%s` build. Each row is one benchmark"
         " with its baseline measured in the same run and the ratio to it: from the benchmark's"
         " counters, or, where the program compares benchmarks with each other, in its table of"
         " ratios below the rows." % (datetime.date.today(), build.strip()), ""]
skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads",
        "iterations", "real_time", "cpu_time", "time_unit", "family_index",
        "per_family_instance_index", "aggregate_name", "aggregate_unit", "label",
        "error_occurred", "error_message"}
to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}

def baseline_and_ratio(b):
    """The baseline and ratio a benchmark's own counters give, or None."""
    c = b
    if "measured/floor" in c and "floor_ms" in c:
        return "floor %.4g ms" % c["floor_ms"], c["measured/floor"]
    if "x_floor" in c:
        return "background-only redraw", c["x_floor"]
    if "polls_per_s" in c and "target_per_s" in c and c["target_per_s"]:
        return "target %.4g polls/s" % c["target_per_s"], c["polls_per_s"] / c["target_per_s"]
    if "budget_ms" in c and c["budget_ms"]:
        real_ms = b.get("real_time", 0) * to_ms.get(b.get("time_unit", "ns"), 1e-6)
        return "budget %.4g ms" % c["budget_ms"], real_ms / c["budget_ms"]
    return None

def ratio_rows(text):
    """The lines after "Ratios" in a program's output: (what, value, note)."""
    rows, inside = [], False
    for line in text.splitlines():
        if line.startswith("Ratios"):
            inside = True
            continue
        if not inside or not line.strip():
            continue
        # "<what> <value>[ <unit>]  (<limit>: met)", or "<what> (not measured)"
        m = re.match(r"^(.*\S)\s+([-+]?\d[\d.eE+-]*(?:\s*(?:ns|us|ms|s))?)\s*(?:\((.*)\))?$",
                     line.strip())
        if m:
            rows.append((m.group(1), m.group(2), m.group(3) or ""))
            continue
        m = re.match(r"^(.*\S)\s+\((.*)\)$", line.strip())
        rows.append((m.group(1), "-", m.group(2)) if m else (line.strip(), "-", ""))
    return rows

missing = []
for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
    program = os.path.basename(path)[:-5]
    data = json.load(open(path))
    ctx = data.get("context", {})
    try:
        ratios = ratio_rows(open(os.path.join(folder, program + ".out")).read())
    except OSError:
        ratios = []
    lines += ["## %s" % program, "",
              "%s CPUs at %s MHz." % (ctx.get("num_cpus", "?"), ctx.get("mhz_per_cpu", "?")), "",
              "| benchmark | iterations | real time | cpu time | figures | baseline | ratio |",
              "|---|---:|---:|---:|---|---|---:|"]
    for b in data.get("benchmarks", []):
        counters = ", ".join("%s = %.4g" % (k, v) for k, v in b.items()
                             if k not in skip and isinstance(v, (int, float)))
        unit = b.get("time_unit", "")
        pair = baseline_and_ratio(b)
        if pair:
            baseline, ratio = pair[0], "%.4g" % pair[1]
        elif any("x_floor" in o for o in data.get("benchmarks", [])):
            baseline, ratio = "is the floor of the x_floor rows", "1"
        elif ratios:
            baseline, ratio = "in the ratios below", "below"
        else:
            baseline, ratio = "none", "-"
            missing.append("%s %s" % (program, b["name"]))
        lines.append("| %s | %s | %.4g %s | %.4g %s | %s | %s | %s |" % (
            b["name"], b.get("iterations", ""), b.get("real_time", 0), unit,
            b.get("cpu_time", 0), unit, counters or "-", baseline, ratio))
    lines.append("")
    if ratios:
        lines += ["Ratios (same run):", "", "| figure / baseline | ratio | limit |", "|---|---:|---|"]
        lines += ["| %s | %s | %s |" % r for r in ratios]
        lines.append("")
if missing:
    lines += ["Rows without a baseline: " + "; ".join(missing) + ".", ""]
open(out, "w").write("\n".join(lines))
print("wrote", out)
for m in missing:
    print("no baseline:", m, file=sys.stderr)
PY

#!/usr/bin/env bash
# Checks the bash completion of q5vrkd-cli and q5vrkd-sim against the real programs: every
# command and option their --help lists is offered, and a device is completed from the scan of
# a running simulator, by serial number and as PORT:ADDRESS.
# Usage: completion.sh SOURCE_DIR CLI SIM
set -euo pipefail
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  echo "bash-completion is not installed" >&2
  exit 77
fi
source_dir=$1 cli=$2 sim=$3
runtime=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime

# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1091
source "$source_dir/packaging/completion/q5vrkd-cli"
# shellcheck disable=SC1091
source "$source_dir/packaging/completion/q5vrkd-sim"

# candidates FUNCTION WORD...: what the completion offers for the last word, one a line.
candidates() {
  local fn=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$fn" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}"
}
status=0
expect() { # expect WHAT WORD CANDIDATES: WORD is one of CANDIDATES
  if ! grep -qxF -- "$2" <<<"$3"; then
    echo "$1: '$2' not offered; offered: $(tr '\n' ' ' <<<"$3")"
    status=1
  fi
}

help=$("$cli" --help)
commands=$(awk '/^Commands:/ {inside = 1; next} /^[^ ]/ {inside = 0}
  inside && /^  [a-z]/ {print $1}' <<<"$help")
offered=$(candidates _q5vrkd_cli "$cli" "")
for command in $commands; do
  expect "q5vrkd-cli commands" "$command" "$offered"
done
# A command's options, as its line of --help gives them ("watch DEVICE [--count N]").
for command in $commands; do
  options=$(awk -v c="$command" '$1 == c {inside = 1; print; next} /^  [a-z]/ || /^[^ ]/ {inside = 0}
    inside' <<<"$help" | grep -o -- '--[a-z][a-z-]*' | sort -u || true)
  [ -z "$options" ] && continue
  offered=$(candidates _q5vrkd_cli "$cli" "$command" "--")
  for option in $options; do
    expect "q5vrkd-cli $command options" "$option" "$offered"
  done
done
# The options before the command: those of the help's "Options:" paragraph.
offered=$(candidates _q5vrkd_cli "$cli" "--")
for option in $(awk '/^Options:/ {inside = 1} /^$/ {inside = 0} inside' <<<"$help" |
  grep -o -- '--[a-z][a-z-]*' | sort -u); do
  expect "q5vrkd-cli options" "$option" "$offered"
done
expect "q5vrkd-cli options" "--version" "$offered"

offered=$(candidates _q5vrkd_sim "$sim" "--")
for option in $("$sim" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  expect "q5vrkd-sim options" "$option" "$offered"
done
expect "q5vrkd-sim --fault kinds" "corrupt:" "$(candidates _q5vrkd_sim "$sim" --fault c)"

# Devices: a simulated direct line, found by the completion's scan.
"$sim" --direct --serial-prefix COMPLETE- </dev/null >"$runtime/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$runtime/sim.out" ] && break
  sleep 0.1
done
port=$(cut -f1 "$runtime/sim.out")
[ -n "$port" ] || { echo "the simulator did not start"; exit 1; }
expect "device by serial number" "COMPLETE-0001" "$(candidates _q5vrkd_cli "$cli" info "")"
# The scan's names are kept for a minute: the second completion reads them from there.
expect "device names kept" "COMPLETE-0001" "$(cat "$runtime/q5vrkd-cli.names")"
expect "device by port" "$port:" "$(candidates _q5vrkd_cli "$cli" watch "${port%/*}/")"
# Bash completes only the part after the colon (COMP_WORDBREAKS), so that is what is offered.
expect "port address" "252" "$(candidates _q5vrkd_cli "$cli" info "$port:")"
expect "parameter file" "save-params" "$(candidates _q5vrkd_cli "$cli" save)"
exit $status

#!/usr/bin/env bash
# serial_cases_known.sh CTEST BUILD_DIR: every case named to run alone (the *_serial.cmake files
# that q5_serial_cases writes) is a case CTest knows. CTest ignores a property set on a name it
# does not know, so a renamed or misspelt case would quietly run in parallel again.
set -euo pipefail
ctest=$1
build=$2

status=0
checked=0
while IFS= read -r -d '' file; do
  names=$(sed -E 's/^set_tests_properties\((.*) PROPERTIES RUN_SERIAL TRUE\)$/\1/' "$file")
  IFS=';' read -r -a cases <<<"$names"
  for name in "${cases[@]}"; do
    pattern="^${name//./\\.}\$" # case names are letters, digits, '_', '.' and '/'
    count=$("$ctest" --test-dir "$build" -N -R "$pattern" | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
    if [[ $count != 1 ]]; then
      echo "${file#"$build"/}: $name is not a known case (found ${count:-none})"
      status=1
    fi
    checked=$((checked + 1))
  done
done < <(find "$build" -name '*_serial.cmake' -print0)

if ((checked == 0)); then
  echo "no serial cases found under $build"
  status=1
fi
exit $status

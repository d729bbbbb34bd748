#!/usr/bin/env bash
# include_layers.sh SOURCE_DIR: the includes of the project's own headers point down the layers,
# and the Qt-free folders include no Qt header. Each folder of src/ may include its own headers and
# those of the folders before it in `layers`; sim/ stands on the device link, tools/ on everything
# but the program's own folder.
set -euo pipefail
cd "$1"

layers=(platform base ui params device journal recorder app)
qt_free=(platform base device journal)

status=0
# includes FOLDER...: "file:folder" for every project header included by the files in FOLDER.
includes() {
  grep -rHoE '^#include "[a-z_]+/' "$@" | sed -E 's|^([^:]+):#include "([a-z_]+)/$|\1:\2|'
}
# check_below WHERE ALLOWED...: every project include of WHERE names one of ALLOWED.
check_below() {
  local where=$1 file folder
  shift
  local allowed=" $* "
  while IFS=: read -r file folder; do
    if [[ $allowed != *" $folder "* ]]; then
      echo "$file includes $folder/: $where may include only $*"
      status=1
    fi
  done < <(includes "$where")
}

below=()
for layer in "${layers[@]}"; do
  below+=("$layer")
  check_below "src/$layer" "${below[@]}"
done
check_below sim platform base params device sim
check_below tools platform base ui params device journal recorder sim tools

# Qt-free: no Qt header, and nothing of ui/, whose headers are Qt's.
for folder in "${qt_free[@]}"; do
  if grep -rnE '^#include (<(Q[A-Za-z]+[/>]|qt[a-z]*/|q[a-z]+\.h>)|"ui/)' "src/$folder"; then
    echo "src/$folder must include no Qt header, nor ui/ (Qt drawing and dialogs)"
    status=1
  fi
done
exit $status

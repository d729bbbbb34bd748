#!/usr/bin/env bash
# Checks the built manual pages: man --warnings finds nothing to say about them, and each page
# has an entry for every command and every option that its program's --help lists.
# Usage: man_pages.sh MANDIR PROGRAM... (each PROGRAM's page is MANDIR/<name>.1)
set -euo pipefail
if ! command -v man >/dev/null; then
  echo "man (man-db) is not installed" >&2
  exit 77
fi
mandir=$1
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  page=$mandir/$name.1
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || {
    echo "$page: man failed: $warnings"
    status=1
  }
  if [ -n "$warnings" ]; then
    echo "$page: warnings:"
    echo "$warnings"
    status=1
  fi
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
  help=$(QT_QPA_PLATFORM=offscreen "$program" --help)
  # Commands: the help's lines "  command ..." under "Commands:"; options: every --word.
  commands=$(printf '%s\n' "$help" |
    awk '/^Commands:/ {inside = 1; next} /^[^ ]/ {inside = 0} inside && /^  [a-z]/ {print $1}')
  options=$(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
  for word in $commands $options; do
    # An entry of its own: a tagged paragraph whose tag starts with the word.
    if ! grep -qE -- "^ {7}$word([ ,]|$)" <<<"$text"; then
      echo "$page: $name --help lists $word, the manual page has no entry for it"
      status=1
    fi
  done
done
exit $status

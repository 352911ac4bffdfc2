#!/usr/bin/env bash
# Fails when a folder of src/ includes from a folder above it, when GTK, GDK
# or WebKit is included outside src/gtk/, or when the ground floor uses Asio.
# The layers, lowest first; the same order as the add_subdirectory list in
# CMakeLists.txt.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

layers=(base runtime process shares archive file_server core bridge page_bundle gtk)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if [ -z "${rank[$folder]+x}" ]; then
    echo "check-layers: src/$folder is not in the list of layers" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    if [[ $text =~ \#include[[:space:]]*\"([^\"/]+)/ ]]; then
      to=${BASH_REMATCH[1]}
      if [ -z "${rank[$to]+x}" ]; then
        echo "$file:$line: includes from unknown folder '$to'" >&2
        status=1
      elif [ "${rank[$to]}" -gt "${rank[$folder]}" ]; then
        echo "$file:$line: $folder includes from $to, a layer above it" >&2
        status=1
      fi
    elif [[ $text =~ \#include[[:space:]]*\" ]]; then
      echo "$file:$line: include without its folder: $text" >&2
      status=1
    fi
    if [ "$folder" != gtk ] && [[ $text =~ \#include[[:space:]]*\<(gtk|gdk|webkit2|webkit|JavaScriptCore|jsc)/ ]]; then
      echo "$file:$line: GTK or WebKit outside src/gtk/" >&2
      status=1
    fi
    if [ "$folder" = base ] && [[ $text =~ \#include[[:space:]]*\<boost/asio ]]; then
      echo "$file:$line: Asio in the ground floor" >&2
      status=1
    fi
  done < <(grep -rHn "#include" "$dir" || true)
done
exit $status

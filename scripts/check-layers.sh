#!/usr/bin/env bash
# Checks the includes of src/ against the build's own drawing. What a folder
# may include is read from the target_link_libraries of src/*/CMakeLists.txt:
# the folders its targets link, and what those pass on through PUBLIC or
# INTERFACE links. Fails when a folder includes one its links do not reach
# (quoted or in angle brackets), when the links form a cycle, when GTK, GDK or
# WebKit is included outside src/gtk/, and when src/base/ uses Asio or Beast.
#
# usage: check-layers.sh [ROOT]   (ROOT: the tree to check, by default this
# repository)
set -euo pipefail
cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}"

declare -A owner     # target -> folder that defines it
declare -A passes_on # target -> targets it links PUBLIC or INTERFACE
declare -A links     # target -> every target it links
declare -A targets   # folder -> its targets

# The CMake commands of one file, one a line, comments dropped.
cmake_commands() {
  sed -E 's/(^|[[:space:]])#.*$//' "$1" | tr '\n\t' '  ' |
    grep -oE '(add_library|add_executable|target_link_libraries)[[:space:]]*\([^)]*\)' || true
}

folders=()
for dir in src/*/; do
  folder=$(basename "$dir")
  folders+=("$folder")
  targets[$folder]=""
  [ -f "$dir/CMakeLists.txt" ] || continue
  while read -r command; do
    read -ra words <<<"${command//[()]/ }"
    case ${words[0]} in
    add_library | add_executable)
      owner[${words[1]}]=$folder
      targets[$folder]+=" ${words[1]}"
      ;;
    target_link_libraries)
      target=${words[1]} visibility=PUBLIC
      for word in "${words[@]:2}"; do
        case $word in
        PUBLIC | PRIVATE | INTERFACE) visibility=$word ;;
        *)
          links[$target]+=" $word"
          [ "$visibility" = PRIVATE ] || passes_on[$target]+=" $word"
          ;;
        esac
      done
      ;;
    esac
  done < <(cmake_commands "$dir/CMakeLists.txt")
done

status=0
fail() {
  echo "$*" >&2
  status=1
}

# The folders a target reaches through what each link passes on.
declare -A reached
reach() {
  local t
  for t in "$@"; do
    [ -n "${owner[$t]+x}" ] || continue # not one of src/ (system, options)
    [ -z "${reached[$t]+x}" ] || continue
    reached[$t]=1
    # shellcheck disable=SC2086
    reach ${passes_on[$t]-}
  done
}

declare -A allowed # folder -> " folder folder ... " it may include from
for folder in "${folders[@]}"; do
  if [ -z "${targets[$folder]}" ]; then
    fail "src/$folder: no target in src/$folder/CMakeLists.txt"
    continue
  fi
  reached=()
  for t in ${targets[$folder]}; do
    # shellcheck disable=SC2086
    reach ${links[$t]-}
  done
  allowed[$folder]=" "
  for t in "${!reached[@]}"; do
    to=${owner[$t]}
    [[ $to == "$folder" || ${allowed[$folder]} == *" $to "* ]] || allowed[$folder]+="$to "
  done
done

# A cycle: a folder that reaches itself through the links of its targets,
# whatever their visibility.
declare -A next # folder -> folders its targets link directly
for folder in "${folders[@]}"; do
  next[$folder]=" "
  for t in ${targets[$folder]}; do
    for to in ${links[$t]-}; do
      if [ -z "${owner[$to]+x}" ] || [ "${owner[$to]}" = "$folder" ]; then continue; fi
      [[ ${next[$folder]} == *" ${owner[$to]} "* ]] || next[$folder]+="${owner[$to]} "
    done
  done
done
for folder in "${folders[@]}"; do
  seen=" "
  read -ra todo <<<"${next[$folder]}"
  while [ ${#todo[@]} -gt 0 ]; do
    to=${todo[0]} todo=("${todo[@]:1}")
    [[ $seen == *" $to "* ]] && continue
    seen+="$to "
    read -ra more <<<"${next[$to]}"
    todo+=("${more[@]}")
  done
  if [[ $seen == *" $folder "* ]]; then
    fail "src/$folder/CMakeLists.txt: the links lead back to $folder (a cycle)"
  fi
done

is_folder() { [ -n "${targets[$1]+x}" ]; }

check_reach() { # file line from to
  if [ "$4" != "$3" ] && [[ ${allowed[$3]-} != *" $4 "* ]]; then
    local linked reach
    read -ra reach <<<"${allowed[$3]}"
    linked=$(printf '%s\n' "${reach[@]}" | sort | paste -sd ' ')
    fail "$1:$2: $3 includes from $4, which its links do not reach (they reach: ${linked:-no folder of src/})"
  fi
}

for folder in "${folders[@]}"; do
  [ -n "${allowed[$folder]+x}" ] || continue
  while IFS=: read -r file line text; do
    if [[ $text =~ ^[[:space:]]*\#[[:space:]]*include[[:space:]]*\"([^\"]*)\" ]]; then
      path=${BASH_REMATCH[1]}
      if [[ $path != */* ]]; then
        fail "$file:$line: include without its folder: $text"
      elif is_folder "${path%%/*}"; then
        check_reach "$file" "$line" "$folder" "${path%%/*}"
      else
        fail "$file:$line: includes from unknown folder '${path%%/*}'"
      fi
    elif [[ $text =~ ^[[:space:]]*\#[[:space:]]*include[[:space:]]*\<([^\>]*)\> ]]; then
      path=${BASH_REMATCH[1]}
      if [[ $path == */* ]] && is_folder "${path%%/*}" && [ -f "src/$path" ]; then
        check_reach "$file" "$line" "$folder" "${path%%/*}"
      elif [ "$folder" != gtk ] && [[ $path =~ ^(gtk|gdk|webkit2|webkit|JavaScriptCore|jsc)/ ]]; then
        fail "$file:$line: GTK or WebKit outside src/gtk/: $text"
      elif [ "$folder" = base ] && [[ $path =~ ^boost/(asio|beast)[/.] ]]; then
        fail "$file:$line: Asio or Beast in the ground floor: $text"
      fi
    fi
  done < <(grep -rHnE '^[[:space:]]*#[[:space:]]*include' "src/$folder" || true)
done
exit $status

#!/usr/bin/env bash
# The shell completions offer every option that the program's --help lists; bash's also
# completes option values, and files and folders for targets, as a user's shell would.
#   completion_test.sh PROGRAM BASH_COMPLETION ZSH_COMPLETION
set -euo pipefail
source "$(dirname "$0")/lib.sh"
program=$1 bash_completion=$(realpath "$2") zsh_completion=$3
name=$(basename "$program")

# What bash offers for the command line WORDS..., the last word being completed, in a
# folder holding a file "page.html", a folder "site" and a file named "-dash.html".
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/page.html" "$work/-dash.html"
mkdir "$work/site"
bash_offers() {
  (cd "$work" && bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$(complete -p "$1" | sed -E "s/.*-F ([^ ]+) .*/\1/")" "$1" "${COMP_WORDS[-1]}" \
      "${COMP_WORDS[-2]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_completion" "$@")
}

offered=$(bash_offers "$name" -)
for option in $(help_options "$program"); do
  has_word "$option" "$offered" || fail "bash does not offer $option"
done

# Command line | what the offer must include (space-separated).
case $name in
pagesentry-report) cases=(
  "''|page.html site"
  "--html ''|page.html site"
  "--markdown ''|page.html site"
  "-- -|-dash.html"
) ;;
*) cases=(
  "--color ''|auto always never"
  "--color=''|auto always never"
  "''|page.html site"
  "--json ''|page.html site"
  "-f ''|page.html site"
  "--list ''|page.html site"
  "--skip wkEndless|wkEndlessWindows wkEndlessAlert wkEndlessWrite"
  "--skip 28,wkMeta|28,wkMetaRefresh"
  "-- -|-dash.html"
) ;;
esac
for case in "${cases[@]}"; do
  words=${case%%|*} expected=${case#*|}
  eval "args=($words)"
  offered=$(bash_offers "$name" "${args[@]}")
  for word in $expected; do
    grep -qxF -- "$word" <<<"$offered" ||
      fail "bash offers no $word for '$name $words' (offers: $(echo $offered))"
  done
done

# zsh: the file parses, and its option table names every option.
zsh -n "$zsh_completion" || fail "$zsh_completion does not parse"
completion=$(cat "$zsh_completion")
for option in $(help_options "$program"); do
  has_word "$option" "$completion" || fail "the zsh completion does not offer $option"
done
finish

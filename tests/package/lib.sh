# Shared by the package tests (sourced): the options a program's --help lists, a page as
# man shows it, and a count of failed checks.

failures=0

# Records a failed check and says what failed.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the test: status 1 when a check failed.
finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# Prints every option that `PROGRAM --help` names, once each: the words that start with
# "-" or "--" and a letter or digit, standing after a space, a bracket, a comma or a bar
# ("--color=WHEN" gives --color). Read from the program itself, so the list follows it.
help_options() {
  "$1" --help | grep -oE -- '(^|[][[:space:],|(])--?[[:alnum:]][[:alnum:]-]*' |
    sed -E 's/^[][[:space:],|(]+//' | sort -u
}

# Whether WORD stands in TEXT as a word of its own (not inside a longer option name).
has_word() {
  grep -qE -- "(^|[^[:alnum:]-])$1([^[:alnum:]-]|\$)" <<<"$2"
}

# PAGE as man shows it, without hyphenation or justification, wide enough that no
# option name is broken.
render_page() {
  MANWIDTH=120 man --nh --nj -l "$1"
}

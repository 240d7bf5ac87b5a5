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

# Prints every option that `PROGRAM --help` lists, once each, read from the program itself
# so that the list follows it. Options are listed the usual way: a line that starts
# (indented at most 8 spaces) with the option's names, "-q, --quiet" or "--color WHEN",
# then two spaces or more before the description, which is not read: it may mention
# other programs' options, as in "(find -print0)".
help_options() {
  "$1" --help | grep -E '^ {0,8}-' | sed -E 's/^ +//; s/  .*//' |
    grep -oE -- '(^|[ ,|[])--?[[:alnum:]][[:alnum:]-]*' | sed -E 's/^[ ,|[]+//' | sort -u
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

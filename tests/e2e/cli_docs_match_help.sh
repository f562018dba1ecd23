#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual pages and the bash and zsh completions that the build made
# (BIN_DIR/../share) against the program's own --help: one page per command,
# the same options in each page as in that command's --help, every option
# in both completions, and pages that groff reads without a warning.
set -euo pipefail
bin=${1:?usage: $0 BIN_DIR}
share=$bin/../share
trelm=$bin/trelm
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The option names in --help output, one per line, sorted.
help_options() {
  "$trelm" "$@" --help | grep -oE '^  (-[a-zA-Z],)?--[a-z0-9-]+' | tr ',' '\n' | tr -d ' ' | sort -u
}
# The option names of a manual page, one per line, sorted.
man_options() {
  grep -E '^\\fB\\-' "$1" | sed -e 's/^\\fB//' -e 's/\\fR.*//' -e 's/\\-/-/g' | tr ',' '\n' |
    tr -d ' ' | sort -u
}

commands=$("$trelm" --help | sed -n '/^Subcommands:/,/^$/p' | grep -oE '^  [a-z]+' | tr -d ' ')
[ -n "$commands" ] || fail "no commands in trelm --help"
pages=$(cd "$share/man/man1" && ls)
want_pages=$( (echo trelm.1; for c in $commands; do echo "trelm-$c.1"; done) | sort)
[ "$(echo "$pages" | sort)" = "$want_pages" ] || fail "manual pages: $pages"

help_options >"$work/help"
man_options "$share/man/man1/trelm.1" >"$work/man"
diff -u "$work/help" "$work/man" || fail "trelm.1 differs from trelm --help"
for c in $commands; do
  help_options "$c" >"$work/help"
  man_options "$share/man/man1/trelm-$c.1" >"$work/man"
  diff -u "$work/help" "$work/man" || fail "trelm-$c.1 differs from trelm $c --help"
  grep -q "^    $c)$" "$share/bash-completion/completions/trelm" || fail "bash: no $c"
  grep -q "^        $c)$" "$share/zsh/vendor-completions/_trelm" || fail "zsh: no $c"
  bash_words=$(sed -n "/^    $c)\$/,/;;/p" "$share/bash-completion/completions/trelm")
  zsh_words=$(sed -n "/^        $c)\$/,/;;/p" "$share/zsh/vendor-completions/_trelm")
  while read -r opt; do
    [[ " $bash_words " == *[\ \']$opt[\ \']* ]] || fail "bash completion of $c lacks $opt"
    [[ $zsh_words == *"'$opt["* || $zsh_words == *"'*$opt["* ]] || fail "zsh completion of $c lacks $opt"
  done <"$work/help"
done
bash -n "$share/bash-completion/completions/trelm" || fail "bash completion does not parse"
# What the bash completion offers, with bash-completion's two helpers
# stubbed: _filedir answers "<files>" or "<files -d>".
cat >"$work/complete.sh" <<'EOF_COMPLETE'
_init_completion() {
  words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
  cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}
}
_filedir() { COMPREPLY=("<files${1:+ $1}>"); }
source "$1"
shift
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
_trelm
echo "${COMPREPLY[*]}"
EOF_COMPLETE
completes() { bash "$work/complete.sh" "$share/bash-completion/completions/trelm" trelm "$@"; }
all_commands=$(echo $commands)
while IFS='|' read -r words want; do
  read -ra argv <<<"$words"
  got=$(completes "${argv[@]}" '')
  [ "$got" = "${want//@COMMANDS@/$all_commands}" ] || fail "completion after '$words': '$got', expected '$want'"
done <<'EOF_CASES'
-v|@COMMANDS@
--verbose -q|@COMMANDS@
help|@COMMANDS@
--capath|<files -d>
--key|<files>
assert --input|<files>
assert --dry-run|<files>
assert --jobs|
query --json|<files>
version|
EOF_CASES
[ "$(completes query --ver)" = "--verify --version --verbose" ] || fail "options: $(completes query --ver)"
if command -v zsh >/dev/null; then
  zsh -n "$share/zsh/vendor-completions/_trelm" || fail "zsh completion does not parse"
fi
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$share"/man/man1/*.1 2>&1)
  [ -z "$warnings" ] || fail "groff: $warnings"
fi
echo "ok: $(echo "$pages" | wc -l) manual pages and both completions match --help"

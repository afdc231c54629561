#!/usr/bin/env bash
# The three full-screen text UIs in a real terminal emulator: one tmux session per screen runs the
# program, keys are typed into it, the drawn screen is read back with capture-pane, and the
# program must quit with exit code 0 and leave the shell's screen behind.
# Usage: tui_tmux_test.sh <path of lorvex>
set -euo pipefail
lorvex=$1
command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }
work=$(mktemp -d)
socket="lorvex-tui-$$"
cleanup() { tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export LORVEX_HOME="$work/home" HOME="$work"
mkdir -p "$LORVEX_HOME" "$work/docs"
printf '[server]\norigin = ""\n' > "$LORVEX_HOME/config.toml"
printf '# Quarterly report\n\nRevenue **grew**; \xe4\xb8\xad\xe6\x96\x87 text.\n' > "$work/docs/report.md"
printf 'second document\n' > "$work/docs/notes.md"
cd "$work"
mkdir -p v
"$lorvex" vault init v/kb.vault >/dev/null
"$lorvex" source import v/kb.vault docs >/dev/null

fail() { echo "FAIL: $*"; echo "--- screen ---"; tmux -L "$socket" capture-pane -t "$session" -p || true; exit 1; }

# Waits (at most 20 s) until the screen shows the text.
wait_for() {
  for _ in $(seq 1 200); do
    if tmux -L "$socket" capture-pane -t "$session" -p | grep -qF -- "$1"; then return 0; fi
    sleep 0.1
  done
  fail "the screen never showed: $1"
}

# start <name> <command...>: a session of 100 x 30 running the command, then a marker line.
start() {
  session=$1; shift
  tmux -L "$socket" new-session -d -s "$session" -x 100 -y 30 \
    "$* ; echo \"EXIT=\$?\"; sleep 30"
}

keys() { tmux -L "$socket" send-keys -t "$session" "$@"; }

# The workbench: the documents tab, the reader, the categories pane, back and quit.
start workbench "$lorvex" docs list v/kb.vault
wait_for "[2] Documents (Docs)"
wait_for "Local report"
keys v
wait_for "versions total)"
keys q
keys 1
wait_for "local categories"
keys n
keys -l "Finance"
keys Enter
wait_for 'Category "Finance" created.'
keys 2
wait_for "[v/Enter] View"
keys q
wait_for "EXIT=0"

# The removal manager: select the first document, confirm, see it gone.
start removal "$lorvex" docs rm v/kb.vault
wait_for "Document Removal Manager"
wait_for "2 documents total (0 selected)"
keys Space
wait_for "(1 selected)"
keys d
wait_for "Confirm removal of knowledge base documents"
keys y
wait_for "Successfully removed 1 local knowledge base documents"
keys q
wait_for "EXIT=0"
[ "$("$lorvex" docs list v/kb.vault | grep -c 'Local')" -ge 1 ] || fail "the list lost every document"

# The settings screen: search, edit the history limit, quit; the value is in config.toml.
start settings "$lorvex" settings
wait_for "Lorvex Settings"
keys /
keys -l "history"
keys Enter Enter
wait_for "Edit setting"
keys -l "250"
keys Enter
wait_for "Saved [Terminal history limit (max_history)]"
keys Escape
keys q
wait_for "EXIT=0"
grep -q "max_history = 250" "$LORVEX_HOME/config.toml" || fail "config.toml does not hold the new limit"
echo "all three screens passed"

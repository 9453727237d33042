# Sourced by the shell test flows: one line per check, "ok   - <what>" or
# "FAIL - <what>", and the counts for the flow's last line. A flow that
# defines on_check_failed has it called after each failure (to show what
# the failure left behind).
passed=0
failed=0
check() {  # check <description> <command...>
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok   - $what"
  else
    failed=$((failed + 1))
    echo "FAIL - $what"
    if declare -F on_check_failed >/dev/null; then on_check_failed; fi
  fi
  return 0
}

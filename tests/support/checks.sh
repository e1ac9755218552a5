# shellcheck shell=bash
# check NAME COMMAND...: runs the command and counts it as passed or failed;
# the caller ends with: echo "$passed passed, $failed failed".
passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok: $name"
  else
    failed=$((failed + 1)); echo "FAIL: $name"
  fi
}

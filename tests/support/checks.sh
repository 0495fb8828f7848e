# Counted checks for the shell tests: source it, call expect for each check,
# and end the script with expect_summary (its status is the test's).

passed=0
failed=0

expect() { # NAME STATUS DETAIL: STATUS 0 passes; DETAIL says why it failed
  if [ "$2" = 0 ]; then
    echo "ok   $1"
    passed=$((passed + 1))
  else
    echo "FAIL $1: $3"
    failed=$((failed + 1))
  fi
}

expect_summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# Runs the whole test suite against the installed package and closes with
# one summary line: "N passed, N failed, N skipped".
results <- testthat::test_dir(
  "tests/testthat",
  package = "vask",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)
tally <- as.data.frame(results)
passed <- sum(tally$passed)
failed <- sum(tally$failed) + sum(tally$error)
skipped <- sum(tally$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0 || passed == 0) 1 else 0)

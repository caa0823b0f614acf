# The entry budget and the shared vector validators, as the interval dot
# product reaches them.

budget_message <- "`max_matrix_entries` must be an explicit finite integer bound in [1, 2^53 - 1]."

test_that("malformed budgets are refused before anything else is looked at", {
  bad <- list(0, 2^53, 2.5, NA_real_, NA_integer_, Inf, -Inf, NaN, c(5, 5),
              matrix(5), structure(5, class = "budget"), "5", TRUE, list(5),
              numeric())
  for (budget in bad) {
    # x is malformed as well: the budget is read first.
    expect_refusal(native("C_gmm_iv_dot", "x", 1, budget), budget_message,
                   "vask_gmm_bound_error")
  }
})

test_that("integral budgets up to 2^53 - 1 are accepted, integers included", {
  for (budget in list(9007199254740991, 5L, 4, NULL)) {
    expect_length(native("C_gmm_iv_dot", c(1, 2), c(3, 4), budget), 2)
  }
})

test_that("a charge of exactly the budget passes and one more entry is refused", {
  expect_length(native("C_gmm_iv_dot", 1, 1, 2), 2)
  expect_refusal(
    native("C_gmm_iv_dot", 1, 1, 1),
    "Allocation for gmm_iv_dot input pair (x + y) (2 entries) exceeds explicit `max_matrix_entries` (1).",
    "vask_gmm_bound_error")
})

test_that("double vectors must be plain, dimensionless and non-empty", {
  cases <- list(
    list(1L, "`x` must be a non-object atomic double vector.", "vask_gmm_accuracy_error"),
    list(factor("a"), "`x` must be a non-object atomic double vector.", "vask_gmm_accuracy_error"),
    list(matrix(1), "`x` must be a non-object atomic double vector.", "vask_gmm_accuracy_error"),
    list(NULL, "`x` must be a non-object atomic double vector.", "vask_gmm_accuracy_error"),
    list(numeric(), "Invalid empty vector length in native interval guard.", "vask_gmm_bound_error"),
    list(c(1, NaN), "Nonfinite element in `x`.", "vask_gmm_accuracy_error")
  )
  for (case in cases) {
    expect_refusal(native("C_gmm_iv_dot", case[[1]], c(1, 1), NULL), case[[2]], case[[3]])
  }
  # Names and other attributes are no obstacle.
  expect_length(native("C_gmm_iv_dot", c(a = 1), 1, NULL), 2)
})

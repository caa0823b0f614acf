test_that("iv_dot of one exact term is widened once, and the sum into zero is not", {
  expect_identical(native("C_gmm_iv_dot", 1, 1, NULL), c(1 - 2^-53, 1 + 2^-52))
  expect_identical(native("C_gmm_iv_dot", -3, 1, NULL), c(next_down(-3), next_up(-3)))
})

test_that("iv_dot terms with an exact zero factor add nothing and widen nothing", {
  expect_identical(native("C_gmm_iv_dot", c(0, 0), c(0, 0), NULL), c(0, 0))
  expect_identical(native("C_gmm_iv_dot", c(0, 1, 0), c(5, 1, 7), NULL),
                   native("C_gmm_iv_dot", 1, 1, NULL))
  expect_identical(native("C_gmm_iv_dot", c(2, 5), c(3, 0), NULL),
                   c(next_down(6), next_up(6)))
})

test_that("iv_dot returns a plain length-2 double vector", {
  r <- native("C_gmm_iv_dot", c(a = 1, b = 2), c(3, 4), 100)
  expect_identical(typeof(r), "double")
  expect_null(attributes(r))
  expect_length(r, 2)
})

test_that("iv_dot of small integers encloses the exact sum within a few ulps", {
  set.seed(11)
  x <- as.double(sample(-50:50, 200, replace = TRUE))
  y <- as.double(sample(-50:50, 200, replace = TRUE))
  exact <- sum(x * y)  # every product and partial sum is an exact integer
  r <- native("C_gmm_iv_dot", x, y, NULL)
  expect_lte(r[1], exact)
  expect_gte(r[2], exact)
  expect_lte(r[2] - r[1], 4 * length(x) * ulp(sum(abs(x * y))))
})

test_that("iv_dot encloses the exact dot product of rounded inputs, step for step", {
  for (seed in 1:5) {
    x <- inexact_values(60, seed)
    y <- inexact_values(60, seed + 100)
    r <- native("C_gmm_iv_dot", x, y, NULL)
    expect_true(encloses_sum(r[1], r[2], product_terms(x, y)), info = seed)
    expect_lte(r[2] - r[1], 4 * length(x) * ulp(sum(abs(x * y))))
    expect_identical(r, model_dot(x, y), info = seed)
  }
  # Massive cancellation: the exact value 1e-20 is far below the rounding of
  # the large terms and must still lie inside.
  x <- c(1e10, 1e-10, -1e10)
  y <- c(1 / 3, 1e-10, 1 / 3)
  r <- native("C_gmm_iv_dot", x, y, NULL)
  expect_true(encloses_sum(r[1], r[2], product_terms(x, y)))
  expect_identical(r, model_dot(x, y))
})

test_that("iv_dot refuses an overflowing product or sum", {
  msg <- "Validated scalar arithmetic overflowed or became inconclusive."
  expect_refusal(native("C_gmm_iv_dot", c(1e308, 1e308), c(10, 10), NULL),
                 msg, "vask_gmm_accuracy_error")
  expect_refusal(native("C_gmm_iv_dot", c(1e308, 1e308), c(1, 1), NULL),
                 msg, "vask_gmm_accuracy_error")
  # A product that rounds to DBL_MAX cannot be widened upward.
  expect_refusal(native("C_gmm_iv_dot", .Machine$double.xmax, 1, NULL),
                 msg, "vask_gmm_accuracy_error")
})

test_that("iv_dot refuses malformed arguments in order, before any arithmetic", {
  cases <- list(
    list(list(1L, 1, NULL), "`x` must be a non-object atomic double vector.",
         "vask_gmm_accuracy_error"),
    list(list(matrix(1), 1, NULL), "`x` must be a non-object atomic double vector.",
         "vask_gmm_accuracy_error"),
    list(list(structure(1, class = "num"), 1, NULL),
         "`x` must be a non-object atomic double vector.", "vask_gmm_accuracy_error"),
    list(list(numeric(0), 1, NULL),
         "Invalid empty vector length in native interval guard.", "vask_gmm_bound_error"),
    list(list(1, NULL, NULL), "`y` must be a non-object atomic double vector.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, 2), 1, NULL),
         "`x` and `y` in `gmm_iv_dot` must have identical lengths.", "vask_gmm_bound_error"),
    list(list(NaN, "a", NULL), "`y` must be a non-object atomic double vector.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, 2, 3), c(1, 2, 3), 2),
         "Allocation for x (3 entries) exceeds explicit `max_matrix_entries` (2).",
         "vask_gmm_bound_error"),
    list(list(c(1, 2, 3), c(1, 2, 3), 5),
         "Allocation for gmm_iv_dot input pair (x + y) (6 entries) exceeds explicit `max_matrix_entries` (5).",
         "vask_gmm_bound_error"),
    list(list(1, 1, 0),
         "`max_matrix_entries` must be an explicit finite integer bound in [1, 2^53 - 1].",
         "vask_gmm_bound_error"),
    list(list(c(1, NaN), c(Inf, 1), NULL), "Nonfinite element in `x`.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, Inf), c(NA, 1), NULL), "Nonfinite element in `x`.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, 1), c(1, NA), NULL), "Nonfinite element in `y`.",
         "vask_gmm_accuracy_error")
  )
  for (case in cases) {
    expect_refusal(do.call(native, c("C_gmm_iv_dot", case[[1]])), case[[2]], case[[3]])
  }
  expect_identical(native("C_gmm_iv_dot", c(1, 2, 3), c(1, 2, 3), 6),
                   native("C_gmm_iv_dot", c(1, 2, 3), c(1, 2, 3), NULL))
})

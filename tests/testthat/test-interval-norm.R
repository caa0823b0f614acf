# lo <= sqrt(sum(v^2)) <= hi, decided exactly through the squares.
encloses_root_of_squares <- function(r, v_lo, v_hi = v_lo) {
  below <- r[1] <= 0 || exact_sum_sign(c(product_terms(v_lo, v_lo),
                                        -unlist(two_prod(r[1], r[1])))) >= 0
  above <- r[2] >= 0 && exact_sum_sign(c(unlist(two_prod(r[2], r[2])),
                                         -product_terms(v_hi, v_hi))) >= 0
  below && above
}

test_that("iv_norm of exact zeros is exactly zero", {
  expect_identical(native("C_gmm_iv_norm", c(0, 0, 0), NULL, NULL), c(0, 0))
  expect_identical(native("C_gmm_iv_norm", c(0, -0), c(0, 0), NULL), c(0, 0))
})

test_that("iv_norm of c(3, 4) encloses 5 within a few ulps", {
  r <- native("C_gmm_iv_norm", c(3, 4), NULL, NULL)
  expect_lte(r[1], 5)
  expect_gte(r[2], 5)
  expect_lte(r[2] - r[1], 16 * ulp(5))
  expect_identical(typeof(r), "double")
  expect_null(attributes(r))
})

test_that("iv_norm encloses the exact norm of rounded points, step for step", {
  for (seed in 1:4) {
    v <- inexact_values(40, seed)
    r <- native("C_gmm_iv_norm", v, NULL, 1000)
    expect_true(encloses_root_of_squares(r, v), info = seed)
    expect_lte(r[2] - r[1], 4 * length(v) * ulp(sqrt(sum(v^2))))
    expect_identical(r, model_norm(v), info = seed)
    # hi given as the very same vector reads the same points.
    expect_identical(native("C_gmm_iv_norm", v, v, NULL), r)
  }
})

test_that("iv_norm of intervals encloses the whole range of norms", {
  r <- native("C_gmm_iv_norm", c(-1, 2), c(1, 3), NULL)
  expect_lte(r[1], 2)
  expect_gte(r[2], sqrt(10))
  expect_identical(r, model_norm(c(-1, 2), c(1, 3)))
  # Magnitudes run from mig = min(|lo|, |hi|) (0 across zero) to mag.
  lo <- inexact_values(30, 7)
  hi <- lo + abs(inexact_values(30, 8))
  mig <- ifelse(lo <= 0 & hi >= 0, 0, pmin(abs(lo), abs(hi)))
  mag <- pmax(abs(lo), abs(hi))
  r <- native("C_gmm_iv_norm", lo, hi, NULL)
  expect_true(encloses_root_of_squares(r, mig, mag))
  expect_identical(r, model_norm(lo, hi))
})

test_that("iv_norm factors out the scale: huge and tiny entries neither overflow nor vanish", {
  r <- native("C_gmm_iv_norm", c(1e300, 1e300), NULL, NULL)
  expect_true(all(is.finite(r)))
  expect_lt(abs(r[1] / (sqrt(2) * 1e300) - 1), 1e-14)
  expect_lt(abs(r[2] / (sqrt(2) * 1e300) - 1), 1e-14)
  # Scaling by a power of two is exact, so 5 * 2^1000 must be enclosed.
  r <- native("C_gmm_iv_norm", c(3, 4) * 2^1000, NULL, NULL)
  expect_lte(r[1] / 2^1000, 5)
  expect_gte(r[2] / 2^1000, 5)
  r <- native("C_gmm_iv_norm", c(3, 4) * 2^-1000, NULL, NULL)
  expect_lte(r[1] * 2^1000, 5)
  expect_gte(r[2] * 2^1000, 5)
  expect_gt(r[1], 0)
})

test_that("iv_norm refuses a norm beyond the double range", {
  big <- .Machine$double.xmax
  expect_refusal(native("C_gmm_iv_norm", c(big, big), NULL, NULL),
                 "Validated scalar arithmetic overflowed or became inconclusive.",
                 "vask_gmm_accuracy_error")
})

test_that("iv_norm treats a matrix as the vector of its elements", {
  v <- inexact_values(12, 3)
  expect_identical(native("C_gmm_iv_norm", matrix(v, 3), NULL, NULL),
                   native("C_gmm_iv_norm", v, NULL, NULL))
  expect_identical(native("C_gmm_iv_norm", matrix(v, 3), matrix(v + 1, 3), NULL),
                   native("C_gmm_iv_norm", v, v + 1, NULL))
})

test_that("iv_norm refuses malformed arguments in order", {
  short_dim <- 1:6 + 0
  attr(short_dim, "dim") <- 6L
  cases <- list(
    list(list(NULL, NULL, NULL),
         "`lo` in `gmm_iv_norm` must be a non-object double vector or matrix.",
         "vask_gmm_accuracy_error"),
    list(list(1:3, NULL, NULL),
         "`lo` in `gmm_iv_norm` must be a non-object double vector or matrix.",
         "vask_gmm_accuracy_error"),
    list(list(structure(1, class = "num"), NULL, NULL),
         "`lo` in `gmm_iv_norm` must be a non-object double vector or matrix.",
         "vask_gmm_accuracy_error"),
    list(list(numeric(0), NULL, NULL), "Invalid empty input length in `gmm_iv_norm`.",
         "vask_gmm_bound_error"),
    list(list(short_dim, NULL, NULL), "Invalid matrix dimensions on `lo` in `gmm_iv_norm`.",
         "vask_gmm_bound_error"),
    list(list(c(1, 2, 3), NULL, 2),
         "Allocation for gmm_iv_norm(lo) (3 entries) exceeds explicit `max_matrix_entries` (2).",
         "vask_gmm_bound_error"),
    list(list(matrix(1, 2, 2), NULL, 3),
         "Allocation for gmm_iv_norm(lo) (4 entries) exceeds explicit `max_matrix_entries` (3).",
         "vask_gmm_bound_error"),
    list(list(c(1, 2), 1:2, NULL),
         "`hi` in `gmm_iv_norm` must be a non-object double vector or matrix.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, 2), c(1, 2, 3), NULL),
         "`lo` and `hi` in `gmm_iv_norm` must have identical lengths.", "vask_gmm_bound_error"),
    list(list(matrix(1, 2, 2), c(1, 1, 1, 1), NULL),
         "`lo` and `hi` in `gmm_iv_norm` must have matching dimension structure.",
         "vask_gmm_bound_error"),
    list(list(c(1, 1, 1, 1), matrix(1, 2, 2), NULL),
         "`lo` and `hi` in `gmm_iv_norm` must have matching dimension structure.",
         "vask_gmm_bound_error"),
    list(list(matrix(1, 2, 3), short_dim, NULL),
         "`lo` and `hi` matrix dimensions in `gmm_iv_norm` do not match.",
         "vask_gmm_bound_error"),
    list(list(matrix(1, 2, 2), matrix(1, 1, 4), NULL),
         "`lo` and `hi` matrix dimensions in `gmm_iv_norm` do not match.",
         "vask_gmm_bound_error"),
    list(list(c(1, 2, 3), c(1, 2, 3), 5),
         "Allocation for gmm_iv_norm(lo + hi) (6 entries) exceeds explicit `max_matrix_entries` (5).",
         "vask_gmm_bound_error"),
    list(list(c(1, NA), c(Inf, 2), NULL), "Nonfinite element in `lo`.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, 2), c(2, NaN), NULL), "Nonfinite element in `hi` for `gmm_iv_norm`.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, 2), c(0, Inf), NULL),
         "Inverted interval endpoints (`lo > hi`) in `gmm_iv_norm`.", "vask_gmm_accuracy_error"),
    list(list(c(1, 2), c(1, 1.5), NULL),
         "Inverted interval endpoints (`lo > hi`) in `gmm_iv_norm`.", "vask_gmm_accuracy_error")
  )
  for (case in cases) {
    expect_refusal(do.call(native, c("C_gmm_iv_norm", case[[1]])), case[[2]], case[[3]])
  }
})

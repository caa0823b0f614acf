iv_product <- function(xlo, ylo, xhi = xlo, yhi = ylo, budget = NULL) {
  native("C_gmm_iv_mat_product", xlo, xhi, ylo, yhi, budget)
}

test_that("iv_mat_product of 1 x 1 points widens the single product once", {
  r <- iv_product(matrix(1), matrix(1))
  expect_identical(r, list(lo = matrix(1 - 2^-53), hi = matrix(1 + 2^-52)))
})

test_that("iv_mat_product returns lo and hi of nrow(x) x ncol(y) without dimnames", {
  x <- matrix(1:6 + 0.5, 2, 3, dimnames = list(c("a", "b"), NULL))
  y <- matrix(1:12 + 0.25, 3, 4, dimnames = list(NULL, letters[1:4]))
  r <- iv_product(x, y)
  expect_named(r, c("lo", "hi"))
  expect_identical(attributes(r$lo), list(dim = c(2L, 4L)))
  expect_identical(attributes(r$hi), list(dim = c(2L, 4L)))
})

test_that("iv_mat_product leaves zero rows of x and zero columns of y exactly zero", {
  x <- rbind(c(1.5, -2), c(0, 0), c(3, 1 / 3))  # row 2 is zero
  y <- cbind(c(1 / 7, 2), c(0, 0), c(-1, 5))    # column 2 is zero
  r <- iv_product(x, y + 1, x, y + 2)
  expect_identical(r$lo[2, ], c(0, 0, 0))
  expect_identical(r$hi[2, ], c(0, 0, 0))
  r <- iv_product(x + 1, y, x + 2, y)
  expect_identical(r$lo[, 2], c(0, 0, 0))
  expect_identical(r$hi[, 2], c(0, 0, 0))
  expect_true(all(r$lo[, -2] < r$hi[, -2]))
  # Zero lower endpoints alone do not make a zero row: products with an
  # endpoint 0 are still widened below zero.
  r <- iv_product(x, y + 1, x + 1, y + 2)
  expect_true(all(r$lo[2, ] < 0))
})

test_that("iv_mat_product of points encloses every exact entry, step for step", {
  x <- inexact_matrix(4, 6, 21)
  y <- inexact_matrix(6, 5, 22)
  r <- iv_product(x, y)
  for (i in 1:4) {
    for (j in 1:5) {
      terms <- product_terms(x[i, ], y[, j])
      expect_true(encloses_sum(r$lo[i, j], r$hi[i, j], terms))
      expect_lte(r$hi[i, j] - r$lo[i, j], 4 * 6 * ulp(sum(abs(x[i, ] * y[, j]))))
      expect_identical(c(r$lo[i, j], r$hi[i, j]),
                       model_product_entry(x, x, y, y, i, j))
    }
  }
  expect_true(all(abs((r$lo + r$hi) / 2 - x %*% y) <= 1e-14))
})

test_that("iv_mat_product of integer intervals encloses the exact range of every entry", {
  set.seed(5)
  xlo <- matrix(as.double(sample(-9:9, 12, replace = TRUE)), 3, 4)
  xhi <- xlo + sample(0:3, 12, replace = TRUE)
  ylo <- matrix(as.double(sample(-9:9, 8, replace = TRUE)), 4, 2)
  yhi <- ylo + sample(0:3, 8, replace = TRUE)
  r <- iv_product(xlo, ylo, xhi, yhi)
  for (i in 1:3) {
    for (j in 1:2) {
      corners <- cbind(xlo[i, ] * ylo[, j], xlo[i, ] * yhi[, j],
                       xhi[i, ] * ylo[, j], xhi[i, ] * yhi[, j])
      lower <- sum(apply(corners, 1, min))  # exact: small integers
      upper <- sum(apply(corners, 1, max))
      expect_lte(r$lo[i, j], lower)
      expect_gte(r$hi[i, j], upper)
      expect_lte(r$hi[i, j] - r$lo[i, j] - (upper - lower), 16 * ulp(max(abs(corners)) * 4))
      expect_identical(c(r$lo[i, j], r$hi[i, j]),
                       model_product_entry(xlo, xhi, ylo, yhi, i, j))
    }
  }
})

test_that("iv_mat_product refuses an overflowing entry", {
  msg <- "Validated scalar arithmetic overflowed or became inconclusive."
  expect_refusal(iv_product(matrix(1e308), matrix(10)), msg, "vask_gmm_accuracy_error")
  expect_refusal(iv_product(matrix(c(1e308, 1e308), 1), matrix(c(1, 1), 2)), msg,
                 "vask_gmm_accuracy_error")
})

test_that("iv_mat_product refuses malformed arguments in order", {
  m22 <- matrix(1, 2, 2)
  m23 <- matrix(1, 2, 3)
  m32 <- matrix(1, 3, 2)
  cases <- list(
    list(list(matrix(1L, 2, 2), m22, m22, m22, NULL), "`xlo` must be a non-object double matrix.",
         "vask_gmm_accuracy_error"),
    list(list(c(1, 2), m22, m22, m22, NULL), "`xlo` must have a 2D integer `dim` attribute.",
         "vask_gmm_accuracy_error"),
    list(list(matrix(0, 0, 3), m22, m22, m22, NULL),
         "`xlo` must have positive finite matrix dimensions.", "vask_gmm_bound_error"),
    list(list(m22, m22, m22, structure(m22, class = "m"), NULL),
         "`yhi` must be a non-object double matrix.", "vask_gmm_accuracy_error"),
    list(list(m22, m23, m22, m22, NULL),
         "`xlo` and `xhi` in `gmm_iv_mat_product` must have identical dimensions.",
         "vask_gmm_bound_error"),
    list(list(m22, m22, m22, t(m23), NULL),
         "`ylo` and `yhi` in `gmm_iv_mat_product` must have identical dimensions.",
         "vask_gmm_bound_error"),
    list(list(m23, m23, m22, m22, NULL),
         "Conformability error in `gmm_iv_mat_product`: require ncol(x) == nrow(y).",
         "vask_gmm_bound_error"),
    list(list(m23, m23, m32, m32, 5),
         "Allocation for xlo (6 entries) exceeds explicit `max_matrix_entries` (5).",
         "vask_gmm_bound_error"),
    list(list(matrix(1, 4, 1), matrix(1, 4, 1), matrix(1, 1, 4), matrix(1, 1, 4), 10),
         "Allocation for gmm_iv_mat_product output (nrow(x) x ncol(y)) (16 entries) exceeds explicit `max_matrix_entries` (10).",
         "vask_gmm_bound_error"),
    list(list(m23, m23, m32, m32, 7),
         "Allocation for gmm_iv_mat_product interval output (lo + hi) (8 entries) exceeds explicit `max_matrix_entries` (7).",
         "vask_gmm_bound_error"),
    list(list(m22, m22 - 1, m22, m22 * NaN, NULL), "Nonfinite element in `yhi`.",
         "vask_gmm_accuracy_error"),
    list(list(m22, replace(m22, 3, 0.5), m22, m22, NULL),
         "Inverted interval endpoints (`lo > hi`) in `gmm_iv_mat_product` operand `x`.",
         "vask_gmm_accuracy_error"),
    list(list(m22, m22, m22, m22 - 2^-40, NULL),
         "Inverted interval endpoints (`lo > hi`) in `gmm_iv_mat_product` operand `y`.",
         "vask_gmm_accuracy_error")
  )
  for (case in cases) {
    expect_refusal(do.call(native, c("C_gmm_iv_mat_product", case[[1]])), case[[2]], case[[3]])
  }
  expect_named(native("C_gmm_iv_mat_product", m23, m23, m32, m32, 8), c("lo", "hi"))
})

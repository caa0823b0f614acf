# Model of one residual entry: the product enclosure plus the point -d.
model_residual_entry <- function(x_row, y_col, d) {
  model_add(model_dot(x_row, y_col), c(-d, -d))
}

# Model of one eigen residual entry: S[i, ] Q[, j] - Q[i, j] lam[j].
model_eigen_entry <- function(s_row, q_col, q_ij, lam_j) {
  p <- model_mul(c(q_ij, q_ij), c(lam_j, lam_j))
  model_add(model_dot(s_row, q_col), c(-p[2], -p[1]))
}

test_that("iv_mat_residual of an exact 1 x 1 product encloses zero tightly", {
  r <- native("C_gmm_iv_mat_residual", matrix(2), matrix(3), matrix(6), NULL)
  expect_named(r, c("lo", "hi", "norm"))
  expect_identical(attributes(r$lo), list(dim = c(1L, 1L)))
  expect_lte(r$lo[1, 1], 0)
  expect_gte(r$hi[1, 1], 0)
  expect_lte(r$hi[1, 1] - r$lo[1, 1], 4 * ulp(6))
  expect_lte(r$norm[1], 0)
  expect_gte(r$norm[2], 0)
  expect_identical(c(r$lo, r$hi), model_residual_entry(2, 3, 6))
  expect_identical(r$norm, model_norm(r$lo, r$hi))
})

test_that("iv_mat_residual passes an exact zero product or an exact zero D through unwidened", {
  X <- rbind(c(0, 0), c(1 / 3, 2))
  Y <- cbind(c(1, 1 / 7), c(3, 0.1))
  D <- rbind(c(5, -0.25), c(0, 0))
  r <- native("C_gmm_iv_mat_residual", X, Y, D, NULL)
  expect_identical(r$lo[1, ], -D[1, ])
  expect_identical(r$hi[1, ], -D[1, ])
  p <- native("C_gmm_iv_mat_product", X, X, Y, Y, NULL)
  expect_identical(r$lo[2, ], p$lo[2, ])
  expect_identical(r$hi[2, ], p$hi[2, ])
})

test_that("iv_mat_residual encloses every exact residual of a rounded product, step for step", {
  X <- inexact_matrix(5, 4, 31)
  Y <- inexact_matrix(4, 3, 32)
  D <- X %*% Y
  r <- native("C_gmm_iv_mat_residual", X, Y, D, NULL)
  for (i in 1:5) {
    for (j in 1:3) {
      terms <- c(product_terms(X[i, ], Y[, j]), -D[i, j])
      expect_true(encloses_sum(r$lo[i, j], r$hi[i, j], terms))
      expect_lte(r$hi[i, j] - r$lo[i, j], 4 * 5 * ulp(sum(abs(X[i, ] * Y[, j]))))
      expect_identical(c(r$lo[i, j], r$hi[i, j]),
                       model_residual_entry(X[i, ], Y[, j], D[i, j]))
    }
  }
  expect_identical(r$norm, model_norm(r$lo, r$hi))
  expect_lte(r$norm[1], 0)
  expect_lt(r$norm[2], 1e-14)
  # A wrong claim is certified wrong: the norm stays away from zero.
  bad <- D
  bad[2, 3] <- bad[2, 3] + 1e-6
  r <- native("C_gmm_iv_mat_residual", X, Y, bad, NULL)
  expect_gt(r$norm[1], 0.9e-6)
  expect_lt(r$norm[2], 1.1e-6)
})

test_that("iv_mat_residual refuses an overflowing entry", {
  expect_refusal(native("C_gmm_iv_mat_residual", matrix(1e308), matrix(10), matrix(1), NULL),
                 "Validated scalar arithmetic overflowed or became inconclusive.",
                 "vask_gmm_accuracy_error")
  expect_refusal(native("C_gmm_iv_mat_residual", matrix(1e308), matrix(1), matrix(-1e308), NULL),
                 "Validated scalar arithmetic overflowed or became inconclusive.",
                 "vask_gmm_accuracy_error")
})

test_that("iv_mat_residual refuses malformed arguments in order", {
  conf <- "Conformability error in `gmm_iv_mat_residual`: require ncol(X)==nrow(Y), dim(D)==c(nrow(X),ncol(Y))."
  m23 <- matrix(1, 2, 3)
  m32 <- matrix(1, 3, 2)
  m22 <- matrix(1, 2, 2)
  cases <- list(
    list(list(1, m32, m22, NULL), "`X` must have a 2D integer `dim` attribute.",
         "vask_gmm_accuracy_error"),
    list(list(m23, m32, NULL, NULL), "`D` must be a non-object double matrix.",
         "vask_gmm_accuracy_error"),
    list(list(m23, m23, m22, NULL), conf, "vask_gmm_bound_error"),
    list(list(m23, m32, m23, NULL), conf, "vask_gmm_bound_error"),
    list(list(m23, m32, t(m22[, 1, drop = FALSE]), NULL), conf, "vask_gmm_bound_error"),
    list(list(m23, m32, m22, 5),
         "Allocation for X (6 entries) exceeds explicit `max_matrix_entries` (5).",
         "vask_gmm_bound_error"),
    list(list(matrix(1, 1, 6), matrix(1, 6, 1), matrix(1, 1, 1), 1),
         "Allocation for X (6 entries) exceeds explicit `max_matrix_entries` (1).",
         "vask_gmm_bound_error"),
    list(list(matrix(1, 3, 1), matrix(1, 1, 1), matrix(1, 3, 1), 5),
         "Allocation for gmm_iv_mat_residual interval output (lo + hi) (6 entries) exceeds explicit `max_matrix_entries` (5).",
         "vask_gmm_bound_error"),
    list(list(m23, m32 * NA, m22 * NaN, NULL), "Nonfinite element in `Y`.",
         "vask_gmm_accuracy_error"),
    list(list(m23, m32, replace(m22, 4, NaN), NULL), "Nonfinite element in `D`.",
         "vask_gmm_accuracy_error")
  )
  for (case in cases) {
    expect_refusal(do.call(native, c("C_gmm_iv_mat_residual", case[[1]])), case[[2]], case[[3]])
  }
})

test_that("iv_eigen_residual of an exact diagonal decomposition encloses zero", {
  r <- native("C_gmm_iv_eigen_residual", diag(c(2, 3)), diag(2), c(2, 3), NULL)
  expect_named(r, c("lo", "hi", "norm"))
  expect_identical(attributes(r$hi), list(dim = c(2L, 2L)))
  expect_true(all(r$lo <= 0 & r$hi >= 0))
  expect_identical(r$lo[c(2, 3)], c(0, 0))
  expect_identical(r$hi[c(2, 3)], c(0, 0))
  expect_lte(r$hi[1, 1] - r$lo[1, 1], 4 * ulp(2))
  expect_lte(r$norm[1], 0)
  expect_gte(r$norm[2], 0)
})

test_that("iv_eigen_residual encloses the exact residual of a computed decomposition, step for step", {
  A <- inexact_matrix(4, 4, 41)
  S <- A + t(A)
  e <- eigen(S, symmetric = TRUE)
  Q <- e$vectors
  lam <- e$values
  r <- native("C_gmm_iv_eigen_residual", S, Q, lam, NULL)
  for (i in 1:4) {
    for (j in 1:4) {
      terms <- c(product_terms(S[i, ], Q[, j]), -product_terms(Q[i, j], lam[j]))
      expect_true(encloses_sum(r$lo[i, j], r$hi[i, j], terms))
      expect_identical(c(r$lo[i, j], r$hi[i, j]),
                       model_eigen_entry(S[i, ], Q[, j], Q[i, j], lam[j]))
    }
  }
  expect_identical(r$norm, model_norm(r$lo, r$hi))
  expect_lt(r$norm[2], 1e-13)
})

test_that("iv_eigen_residual refuses an overflowing entry", {
  expect_refusal(native("C_gmm_iv_eigen_residual", matrix(1e308), matrix(10), 1, NULL),
                 "Validated scalar arithmetic overflowed or became inconclusive.",
                 "vask_gmm_accuracy_error")
  expect_refusal(native("C_gmm_iv_eigen_residual", matrix(1), matrix(1e308), -10, NULL),
                 "Validated scalar arithmetic overflowed or became inconclusive.",
                 "vask_gmm_accuracy_error")
})

test_that("iv_eigen_residual refuses malformed arguments in order", {
  conf <- "Conformability error in `C_gmm_iv_eigen_residual`: require m x m `S`, `Q` and length-m `lam`."
  m22 <- matrix(1, 2, 2)
  cases <- list(
    list(list(m22, m22, matrix(1, 2, 1), NULL),
         "`lam` must be a non-object atomic double vector.", "vask_gmm_accuracy_error"),
    list(list(m22, 1:4 + 0, c(1, 2), NULL), "`Q` must have a 2D integer `dim` attribute.",
         "vask_gmm_accuracy_error"),
    list(list(matrix(1, 2, 3), matrix(1, 2, 3), c(1, 2), NULL), conf, "vask_gmm_bound_error"),
    list(list(m22, matrix(1, 3, 3), c(1, 2), NULL), conf, "vask_gmm_bound_error"),
    list(list(m22, m22, c(1, 2, 3), NULL), conf, "vask_gmm_bound_error"),
    list(list(m22, m22, numeric(0), NULL),
         "Invalid empty vector length in native interval guard.", "vask_gmm_bound_error"),
    list(list(m22, m22, c(1, 2), 7),
         "Allocation for C_gmm_iv_eigen_residual interval output (lo + hi) (8 entries) exceeds explicit `max_matrix_entries` (7).",
         "vask_gmm_bound_error"),
    list(list(m22, m22, c(1, Inf), NULL), "Nonfinite element in `lam`.",
         "vask_gmm_accuracy_error"),
    list(list(m22 * NA, m22, c(1, Inf), NULL), "Nonfinite element in `S`.",
         "vask_gmm_accuracy_error")
  )
  for (case in cases) {
    expect_refusal(do.call(native, c("C_gmm_iv_eigen_residual", case[[1]])), case[[2]], case[[3]])
  }
})

# The interval kernels' results, refusals included, pinned bit for bit on
# seeded inputs of several shapes: any change to how they compute must leave
# every digest as it is.

interval_pin_cases <- function() {
  set.seed(190)
  mixed <- function(n) runif(n, -1, 1) * 10^sample(-12:12, n, replace = TRUE)
  box <- function(m, width) list(lo = m - width, hi = m + width)
  A <- box(matrix(mixed(12), 3, 4), matrix(runif(12, 0, 1e-3), 3, 4))
  B <- box(matrix(mixed(8), 4, 2), matrix(runif(8, 0, 1e-3), 4, 2))
  P <- matrix(rnorm(600), 20, 30)
  Q <- matrix(rnorm(300), 30, 10)
  Z <- P
  Z[2, ] <- 0
  # Inputs formed through BLAS or LAPACK are rounded, so that they do not
  # depend on which library R uses.
  S <- round(crossprod(matrix(rnorm(36), 6, 6)), 10)
  e <- lapply(eigen(S, symmetric = TRUE), round, 12)
  X <- matrix(rnorm(35), 7, 5)
  Y <- matrix(rnorm(20), 5, 4)
  list(
    dot_1 = list("C_gmm_iv_dot", 0.1, 0.3, NULL),
    dot_7 = list("C_gmm_iv_dot", mixed(7), mixed(7), NULL),
    dot_4097 = list("C_gmm_iv_dot", mixed(4097), mixed(4097), NULL),
    dot_zeros = list("C_gmm_iv_dot", c(0, 1, 0, -2), c(5, 0, 0, 3), NULL),
    dot_subnormal = list("C_gmm_iv_dot", c(1e-300, 3), c(1e-20, 1e-310), NULL),
    dot_overflow = list("C_gmm_iv_dot", c(1, 1e308), c(1, 10), NULL),
    dot_nonfinite = list("C_gmm_iv_dot", c(1, NaN), c(1, 1), NULL),
    dot_lengths = list("C_gmm_iv_dot", c(1, 2), 1, NULL),
    norm_point = list("C_gmm_iv_norm", mixed(50), NULL, NULL),
    norm_box = list("C_gmm_iv_norm", c(-1, 0.5, 2), c(1, 0.75, 3), NULL),
    norm_5000 = list("C_gmm_iv_norm", mixed(5000), NULL, NULL),
    product_1x1 = list("C_gmm_iv_mat_product", matrix(0.1), matrix(0.1),
                       matrix(0.3), matrix(0.3), NULL),
    product_box = list("C_gmm_iv_mat_product", A$lo, A$hi, B$lo, B$hi, NULL),
    product_points = list("C_gmm_iv_mat_product", P, P, Q, Q, NULL),
    product_zero_row = list("C_gmm_iv_mat_product", Z, Z, Q, Q, NULL),
    product_mixed = list("C_gmm_iv_mat_product", A$lo, A$hi, B$lo, B$lo, NULL),
    product_overflow = list("C_gmm_iv_mat_product", matrix(1e308), matrix(1e308),
                            matrix(10), matrix(10), NULL),
    residual = list("C_gmm_iv_mat_residual", X, Y, round(X %*% Y, 12), NULL),
    residual_overflow = list("C_gmm_iv_mat_residual", matrix(1e308), matrix(10),
                             matrix(1), NULL),
    eigen = list("C_gmm_iv_eigen_residual", S, e$vectors, e$values, NULL),
    eigen_budget = list("C_gmm_iv_eigen_residual", S, e$vectors, e$values, 10)
  )
}

test_that("every interval kernel gives exactly its pinned result or refusal", {
  pins <- c(
    dot_1 = "e7992bc93b3a459e678878c61ae52b31",
    dot_7 = "ff7cd44516830957a83d557e59dfa268",
    dot_4097 = "7a96ad1e2b078d8f15707f78ae57f89b",
    dot_zeros = "c5aa3bc86ed2ab15da51889f68ad198f",
    dot_subnormal = "06f5570248591441cc16ca51a1f7f84c",
    dot_overflow = "99eac564c260b00f12a7cc5e3f0a78dc",
    dot_nonfinite = "2847a67b27c4691160db4a7479ccdc59",
    dot_lengths = "dc83f867b6ee0289b74fc0a0f21bf95e",
    norm_point = "4bc4946c78d0fea972d72bf50e94c23c",
    norm_box = "4b9af45d997be22f30f0875b59f837e3",
    norm_5000 = "4074555de05e488acdfd7afb116b0196",
    product_1x1 = "27996416cbd51b2bf2ad323d090da47f",
    product_box = "a7cd7301c3383b22a55c7768d32c78f7",
    product_points = "163816e10aa92d73776d3a9e9007b327",
    product_zero_row = "284a9a64a3de89d3c0f2a153a696bce8",
    product_mixed = "a7531950f7b7f2045e883e28b049bdc7",
    product_overflow = "99eac564c260b00f12a7cc5e3f0a78dc",
    residual = "bfc24e3864789e0d2920f747d8d21aaf",
    residual_overflow = "99eac564c260b00f12a7cc5e3f0a78dc",
    eigen = "d4c0e3e9c583e5555592087c543bfb60",
    eigen_budget = "a6855c3242240433ad0cc6511e8f9ac5"
  )
  expect_pinned(interval_pin_cases(), pins)
})

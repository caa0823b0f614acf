# WLS compression, centred Gram matrices and the batch solve against qr,
# chol2inv, crossprod and lm.wfit on the same data.

test_that("matrix mode returns R P' of the pivoted QR, whose cross-product is the input's", {
  for (shape in list(c(5L, 3L), c(2L, 4L), c(1L, 1L), c(6L, 6L))) {
    A <- cp08_with_seed(shape[1] * 10L + shape[2],
                        matrix(rnorm(prod(shape)), shape[1]))
    S <- .Call(vask:::C_vask_wls_compress, A)
    expect_identical(dim(S), c(min(shape), shape[2]))
    expect_equal(crossprod(S), crossprod(A), tolerance = 1e-13)
    q <- qr(A, LAPACK = TRUE)
    expect_equal(S, qr.R(q)[, order(q$pivot), drop = FALSE], tolerance = 1e-15)
  }
})

test_that("the pooled block fit equals lm.wfit with a dummy per block", {
  blocks <- wls_blocks()
  out <- wls_call(blocks, 2L)
  ref <- wls_reference(blocks, 2L)
  expect_length(out, 10L)
  expect_equal(out[[7]], ref$beta, tolerance = 1e-12)
  expect_equal(out[[10]][-(1:2)], ref$levels, tolerance = 1e-12)
  expect_equal(out[[10]][1], ref$rss, tolerance = 1e-12)
  # the accumulated factor carries the within-block cross-product
  expect_equal(crossprod(out[[1]]), ref$within, tolerance = 1e-12)
  # the pooled design factor: chol2inv of it inverts the within Gram in pivot order
  piv <- out[[9]]
  expect_equal(chol2inv(out[[8]]), solve(ref$within[1:2, 1:2][piv, piv]),
               tolerance = 1e-12)
  expect_equal(out[[8]][lower.tri(out[[8]])], 0)
  expect_equal(out[[10]][2], 1e-10 * max(abs(diag(out[[8]]))))
  # per block: rho, the rotated first rows, the contributions
  expect_equal(abs(out[[2]]), sapply(blocks, function(b) sqrt(sum(b$w))),
               tolerance = 1e-14)
  expect_identical(out[[5]], c(3L, 0L, 3L, 3L))
  # largest M, largest contribution, largest stack, compressions (3 blocks
  # with within rows, 3 later stacks)
  expect_identical(out[[6]], c(7L, 3L, 6L, 6L))
  expect_equal(out[[4]] / out[[2]] - colSums(out[[3]] * out[[7]]) / out[[2]],
               out[[10]][-(1:2)], tolerance = 1e-12)
})

test_that("a masked column is replaced by its weighted block mean", {
  blocks <- wls_blocks(c(6L, 8L, 5L), t = 3L)
  masks <- list(c(FALSE, TRUE, FALSE), logical(3), c(TRUE, FALSE, NA))
  out <- wls_call(blocks, 3L, masks)
  ref <- wls_reference(blocks, 3L, masks)
  expect_equal(out[[7]], ref$beta, tolerance = 1e-12)
  expect_equal(out[[10]][-(1:2)], ref$levels, tolerance = 1e-12)
  expect_equal(out[[10]][1], ref$rss, tolerance = 1e-12)
  # masking one column in every block leaves it without within variation
  expect_null(wls_call(blocks, 3L, rep(list(c(FALSE, TRUE, FALSE)), 3)))
})

test_that("no slope columns: weighted block means, the within sum of squares, tolerance 0", {
  blocks <- wls_blocks(c(3L, 5L), t = 0L)
  out <- wls_call(blocks, 0L)
  expect_identical(out[[7]], numeric(0))
  expect_identical(dim(out[[8]]), c(0L, 0L))
  expect_identical(out[[9]], integer(0))
  expect_identical(out[[10]][2], 0)
  expect_equal(out[[10]][-(1:2)],
               sapply(blocks, function(b) sum(b$w * b$y) / sum(b$w)), tolerance = 1e-13)
  expect_equal(out[[10]][1], wls_reference(blocks, 0L)$rss, tolerance = 1e-12)
})

test_that("degenerate blocks and designs return NULL", {
  blocks <- wls_blocks(c(4L, 6L))
  zero_level <- blocks
  zero_level[[2]]$block[, 1] <- 0
  expect_null(wls_call(zero_level, 2L))
  collinear <- blocks
  for (b in 1:2) collinear[[b]]$block[, 3] <- 2 * collinear[[b]]$block[, 2]
  expect_null(wls_call(collinear, 2L))
  nonfinite <- blocks
  nonfinite[[1]]$block[2, 4] <- NaN
  expect_null(wls_call(nonfinite, 2L))
  # too few within rows for two slopes
  expect_null(wls_call(wls_blocks(c(1L, 2L)), 2L))
  malformed <- list(
    list(list(), list(), 2L, 1e-10),
    list(list(blocks[[1]]$block), list(logical(2)), 2.5, 1e-10),
    list(list(blocks[[1]]$block), list(logical(2)), 2L, 0),
    list(list(blocks[[1]]$block), list(logical(1)), 2L, 1e-10),
    list(list(blocks[[1]]$block[, 1:3]), list(logical(2)), 2L, 1e-10),
    list(list(blocks[[1]]$block), list(logical(2)), NA_integer_, 1e-10),
    list(list(blocks[[1]]$block), list(logical(2)), 2L),
    structure(list(1), class = "foo"),
    matrix(0, 0, 3))
  for (x in malformed) expect_null(.Call(vask:::C_vask_wls_compress, x))
})

test_that("centred Gram matrices equal crossprod of the centred columns over the scale", {
  X <- cp08_with_seed(5L, matrix(rnorm(40), 10))
  centre <- colMeans(X) + c(0.1, 0, -0.2, 0.3)
  Xc <- sweep(X, 2, centre)
  expect_equal(.Call(vask:::C_vask_center_gram, X, centre, NULL, NULL, TRUE, 9),
               crossprod(Xc) / 9, tolerance = 1e-14)
  expect_equal(.Call(vask:::C_vask_center_gram, X, centre, c(3L, 1L), c(2L, 2L, 4L),
                     FALSE, 2),
               crossprod(Xc[, c(3, 1)], Xc[, c(2, 2, 4)]) / 2, tolerance = 1e-14)
  bad <- list(
    list(X, centre, NULL, NULL, NA, 1), list(X, centre, 0L, 1L, FALSE, 1),
    list(X, centre, 1L, 5L, FALSE, 1), list(X, centre, integer(0), 1L, FALSE, 1),
    list(X, centre, 1, 1L, FALSE, 1), list(X, centre, NULL, NULL, TRUE, 0),
    list(X, centre, NULL, NULL, TRUE, Inf), list(X, centre[-1], NULL, NULL, TRUE, 1),
    list(X[, 0], numeric(0), NULL, NULL, TRUE, 1), list(as.vector(X), centre, NULL, NULL, TRUE, 1))
  for (args in bad) expect_null(do.call(.Call, c(list(vask:::C_vask_center_gram), args)))
})

test_that("the batch solve right-multiplies each block by the model's inverse information", {
  H <- cp08_with_seed(6L, crossprod(matrix(rnorm(30), 10)))
  U <- chol(H)
  H2 <- diag(3) + 0.5
  fits <- list(list(other = 1, H_chol = U), list(H_chol = chol(H2)))
  Bmat <- cp08_with_seed(7L, matrix(rnorm(5 * 7), 5))
  out <- .Call(vask:::C_vask_dr_batch_chol_solve, fits, c(1L, 2L), Bmat, c(3L, 2L))
  expect_equal(out[[1]], Bmat[, 1:3] %*% chol2inv(U), tolerance = 1e-13)
  expect_equal(out[[2]], Bmat[, 4:6] %*% chol2inv(chol(H2)), tolerance = 1e-13)
  expect_identical(.Call(vask:::C_vask_dr_batch_chol_solve, fits, integer(0), Bmat,
                         c(3L, 0L)), list())
  expect_identical(dim(.Call(vask:::C_vask_dr_batch_chol_solve,
                             list(list(H_chol = matrix(0, 0, 0))), 1L, Bmat,
                             c(0L, 1L))[[1]]), c(5L, 0L))
  singular <- U
  singular[2, 2] <- 0
  bad <- list(
    list(list(list(H_chol = singular)), 1L, Bmat, c(3L, 1L)),
    list(fits, 3L, Bmat, c(3L, 1L)), list(fits, NA_integer_, Bmat, c(3L, 1L)),
    list(fits, c(1L, 2L, 1L), Bmat, c(3L, 3L)), list(fits, 1L, Bmat, c(3L, 2L)),
    list(list(list(H = U)), 1L, Bmat, c(3L, 1L)), list(fits, 1L, Bmat, 3L),
    list(fits, 1L, Bmat, c(NA, 1L)), list(fits, 1, Bmat, c(3L, 1L)),
    list(fits, 1L, Bmat, c(2L, 1L)))
  for (args in bad)
    expect_null(do.call(.Call, c(list(vask:::C_vask_dr_batch_chol_solve), args)))
})

test_that("the batch solve performs the forward and backward passes in their fixed order, bit for bit", {
  U <- cp08_with_seed(8L, chol(crossprod(matrix(rnorm(60), 15)) / 7))
  Bmat <- cp08_with_seed(9L, matrix(rnorm(300 * 4), 300))
  p <- 4L
  Z <- Bmat
  for (k in seq_len(p)) {
    for (l in seq_len(k - 1L)) Z[, k] <- Z[, k] - Z[, l] * U[l, k]
    Z[, k] <- Z[, k] / U[k, k]
  }
  for (l in rev(seq_len(p))) {
    for (m in seq_len(p)[seq_len(p) > l]) Z[, l] <- Z[, l] - Z[, m] * U[l, m]
    Z[, l] <- Z[, l] / U[l, l]
  }
  out <- .Call(vask:::C_vask_dr_batch_chol_solve, list(list(H_chol = U)), 1L, Bmat,
               c(p, 1L))[[1]]
  expect_identical(out, Z)
})

test_that("mode 3 without projection gives the column sums, mean and centred scatter of X", {
  fx <- if_fixture(n = 9L, J = 3L)
  scores <- matrix(1, 9, 2)
  r <- weighted_batch(3L, fx$psi, scores, TRUE, FALSE)
  expect_named(r, c("sum_w", "weighted_sum", "raw_sum", "psi_mean", "S"))
  expect_identical(r$sum_w, 9)
  expect_equal(r$raw_sum, unname(colSums(fx$psi)), tolerance = 1e-14)
  expect_identical(r$weighted_sum, r$raw_sum)
  expect_identical(r$psi_mean, r$raw_sum / 9)
  d <- sweep(fx$psi, 2L, r$psi_mean)
  expect_equal(r$S, crossprod(d), tolerance = 1e-13, ignore_attr = TRUE)
  expect_true(isSymmetric(r$S))
})

test_that("mode 3 with center FALSE returns zero means and the uncentred cross-product", {
  fx <- if_fixture(n = 9L, J = 3L)
  r <- weighted_batch(3L, fx$psi, matrix(0, 9, 1), FALSE, NULL)
  expect_identical(r$psi_mean, c(0, 0, 0))
  expect_equal(r$S, crossprod(fx$psi), tolerance = 1e-13, ignore_attr = TRUE)
})

test_that("mode 3 with projection forms psi = scores %*% X in row blocks and returns it", {
  set.seed(5)
  scores <- matrix(rnorm(15), 5, 3)
  X <- matrix(rnorm(6), 3, 2)
  blocks <- weighted_batch(3L, X, scores, TRUE, 2L)
  whole <- weighted_batch(3L, X, scores, TRUE, TRUE)
  expect_named(blocks, c("sum_w", "weighted_sum", "raw_sum", "psi_mean", "S", "psi"))
  expect_equal(blocks$psi, scores %*% X, tolerance = 1e-14)
  expect_equal(blocks$psi, whole$psi, tolerance = 1e-15)
  expect_identical(blocks$sum_w, 5)
  d <- sweep(scores %*% X, 2L, colMeans(scores %*% X))
  expect_equal(blocks$S, crossprod(d), tolerance = 1e-12, ignore_attr = TRUE)
  # A block longer than the batch is one block.
  expect_equal(weighted_batch(3L, X, scores, TRUE, 50L)$psi, whole$psi,
               tolerance = 1e-15)
})

test_that("the weighted twin accepts negative weights that the validated pass refuses", {
  psi <- matrix(c(1, 2), 2, 1)
  r <- weighted_batch(1L, psi, c(-1, 2), c(FALSE, FALSE), c(0, 2, 0, 0), 0, 0)
  expect_identical(r$counts, c(2, 2, 1, 1))
  expect_identical(r$weighted_sum, 3)
  expect_null(names(r$weighted_sum))
})

test_that("the weighted twin reads counts by truncation and takes any room in no", {
  psi <- matrix(1, 2, 1)
  r <- weighted_batch(1L, psi, c(1, 1), c(FALSE, FALSE), c(1.7, 3.9, 0.5, 0), 0, 0)
  expect_identical(r$counts, c(3, 3, 2, 2))
  r <- weighted_batch(2L, psi, c(1, 1), c(FALSE, FALSE), c(1.7, 3.9, 0.5, 7),
                      NULL, NULL, 0, 0)
  expect_identical(r$counts, c(3, 3, 0, 7))
  # S of length J^2 without a dim is accepted and answered as a J x J matrix.
  expect_identical(r$S, matrix(2, 1, 1))
})

test_that("the weighted twin answers NULL for every unusable mode and argument", {
  psi <- matrix(as.numeric(1:6), 3, 2)
  w <- c(1, 2, 3)
  f <- rep(FALSE, 3)
  cnt <- c(0, 3, 0, 0)
  s2 <- rep(0, 2)
  nan_psi <- psi
  nan_psi[2, 2] <- NaN
  big <- matrix(1e308, 3, 2)
  cases <- list(
    mode_4 = list(4L, psi, w, f, cnt, s2, s2),
    mode_na = list(NA_integer_, psi, w, f, cnt, s2, s2),
    mode_string = list("1", psi, w, f, cnt, s2, s2),
    mode_huge = list(1e10, psi, w, f, cnt, s2, s2),
    mode_null = list(NULL, psi, w, f, cnt, s2, s2),
    psi_vector = list(1L, as.numeric(1:6), w, f, cnt, s2, s2),
    psi_integer = list(1L, matrix(1:6, 3), w, f, cnt, s2, s2),
    psi_classed = list(1L, structure(psi, class = "foo"), w, f, cnt, s2, s2),
    psi_nonfinite = list(1L, nan_psi, w, f, cnt, s2, s2),
    w_short = list(1L, psi, w[1:2], f, cnt, s2, s2),
    w_integer = list(1L, psi, 1:3, f, cnt, s2, s2),
    flags_true = list(1L, psi, w, c(FALSE, TRUE, FALSE), cnt, s2, s2),
    flags_na = list(1L, psi, w, c(FALSE, NA, FALSE), cnt, s2, s2),
    flags_integer = list(1L, psi, w, c(0L, 0L, 0L), cnt, s2, s2),
    counts_short = list(1L, psi, w, f, c(0, 3, 0), s2, s2),
    counts_no_room = list(1L, psi, w, f, c(1, 3, 0, 0), s2, s2),
    counts_nan = list(1L, psi, w, f, c(NaN, 3, 0, 0), s2, s2),
    counts_infinite = list(1L, psi, w, f, c(0, Inf, 0, 0), s2, s2),
    npos_nan = list(1L, psi, w, f, c(0, 3, NaN, 0), s2, s2),
    sum_w_nan = list(1L, psi, w, f, c(0, 3, 0, NaN), s2, s2),
    weight_infinite = list(1L, psi, c(1, Inf, 1), f, cnt, s2, s2),
    sums_short = list(1L, psi, w, f, cnt, 0, s2),
    sums_nonfinite = list(1L, psi, w, f, cnt, s2, c(NA, 0)),
    overflow1 = list(1L, big, w, f, cnt, s2, s2),
    mean_short = list(2L, psi, w, f, cnt, NULL, NULL, 0, rep(0, 4)),
    s_short = list(2L, psi, w, f, cnt, NULL, NULL, s2, rep(0, 3)),
    mean_nonfinite = list(2L, psi, w, f, cnt, NULL, NULL, c(0, NaN), rep(0, 4)),
    s_nonfinite = list(2L, psi, w, f, cnt, NULL, NULL, s2, c(0, Inf, 0, 0)),
    overflow2 = list(2L, matrix(1e200, 3, 2), w, f, cnt, NULL, NULL, s2, rep(0, 4)),
    flags_true2 = list(2L, psi, w, c(TRUE, FALSE, FALSE), cnt, NULL, NULL, s2,
                       rep(0, 4)),
    x_classed3 = list(3L, structure(psi, class = "foo"), matrix(1, 3, 1), TRUE),
    scores_missing3 = list(3L, psi, NULL, TRUE),
    center_na3 = list(3L, psi, matrix(1, 3, 1), NA),
    center_numeric3 = list(3L, psi, matrix(1, 3, 1), 1),
    x_rows3 = list(3L, psi, matrix(1, 4, 1), TRUE),
    scores_nonfinite3 = list(3L, psi, matrix(c(1, NA, 1), 3, 1), TRUE),
    x_nonfinite3 = list(3L, nan_psi, matrix(1, 3, 1), TRUE),
    projected_rows3 = list(3L, psi, matrix(1, 4, 2), TRUE, TRUE),
    projected_x_nonfinite3 = list(3L, matrix(c(1, NaN), 1, 2), matrix(1, 4, 1),
                                  TRUE, 2L),
    # A double block size is not a projection request, so X must have B rows.
    double_block3 = list(3L, matrix(1, 1, 2), matrix(1, 4, 1), TRUE, 2),
    projected_overflow3 = list(3L, matrix(1e300, 2, 1), matrix(1e10, 3, 2),
                               TRUE, TRUE)
  )
  for (nm in names(cases)) {
    expect_null(do.call(weighted_batch, cases[[nm]]), label = nm)
  }
})

test_that("the weighted twin never changes its arguments", {
  psi <- matrix(as.numeric(1:6), 3, 2)
  S <- matrix(0, 2, 2)
  ws <- c(0, 0)
  weighted_batch(1L, psi, c(1, 1, 1), rep(FALSE, 3), c(0, 3, 0, 0), ws, ws)
  weighted_batch(2L, psi, c(1, 1, 1), rep(FALSE, 3), c(0, 3, 0, 0), NULL, NULL,
                 ws, S)
  expect_identical(ws, c(0, 0))
  expect_identical(S, matrix(0, 2, 2))
})

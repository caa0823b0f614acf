# The Cramer-von Mises multiplier bootstrap and the nonzero-process test,
# against the cluster contributions formed point by point in R.

unit_piece <- function(...) {
  piece <- list(zd = matrix(0, 1, 0), mult = 1, M = 1, Rmat = matrix(0, 1, 0),
                Lmat = matrix(0, 0, 1), AggX = matrix(0, 1, 0), AggK = matrix(0, 1, 0),
                A_k = 1L, A_d = 1L, A_v = 1)
  v <- list(...)
  piece[names(v)] <- v
  piece
}

test_that("one cluster, one point, one pair of value 1 and multiplier 2 give 4", {
  expect_identical(cpt("batch_cvmb", matrix(2, 1, 1), list(unit_piece()), 1), 4)
  expect_true(cpt("process_nonzero", list(unit_piece()), 1L))
})

test_that("an empty list gives zero replicates and a zero process", {
  expect_identical(cpt("batch_cvmb", matrix(1, 3, 2), list(), 5), numeric(3))
  expect_false(cpt("process_nonzero", list(), 2L))
})

test_that("replicates over several pieces equal the point-by-point statistic", {
  set.seed(31)
  pieces <- cpt_pieces(c(0L, 1L, 2L, 3L))
  W <- matrix(rnorm(7 * 4), 7, 4)
  got <- cpt("batch_cvmb", W, pieces, 30)
  expect_equal(got, ref_cvmb(W, pieces, 30), tolerance = 1e-12)
  # Pieces add up.
  expect_equal(got, Reduce(`+`, lapply(pieces, function(p) cpt("batch_cvmb", W, list(p), 30))),
               tolerance = 1e-14)
  expect_true(cpt("process_nonzero", pieces, 4L))
})

test_that("grid points of multiplicity 0 contribute nothing", {
  pieces <- cpt_pieces(2L)
  W <- matrix(c(1, -1, 0.5, 2), 1, 4)
  zeroed <- pieces
  zeroed[[1]]$mult[c(1, 3)] <- 0
  expect_equal(cpt("batch_cvmb", W, zeroed, 30), ref_cvmb(W, zeroed, 30), tolerance = 1e-12)
  expect_lt(cpt("batch_cvmb", W, zeroed, 30), cpt("batch_cvmb", W, pieces, 30))
})

test_that("the nonzero test is FALSE exactly when every cluster contribution vanishes", {
  # Two clusters whose pairs cancel against the estimation terms at every point.
  flat <- unit_piece(zd = matrix(c(0, 1), 2), mult = c(1, 1), Rmat = matrix(1, 2, 1),
                     Lmat = matrix(0, 0, 2), AggX = matrix(0, 2, 0),
                     AggK = matrix(1, 2, 1), A_k = 1:2, A_d = c(1L, 1L), A_v = c(1, 1))
  expect_false(cpt("process_nonzero", list(flat), 2L))
  expect_identical(cpt("batch_cvmb", matrix(c(1, 3), 1), list(flat), 1), 0)
  shifted <- flat
  shifted$A_d <- c(1L, 2L)
  expect_true(cpt("process_nonzero", list(flat, shifted), 2L))
})

test_that("a zero-valued pair out of range refuses the bootstrap but not the nonzero test", {
  piece <- unit_piece(A_k = c(1L, 5L), A_d = c(1L, 1L), A_v = c(1, 0))
  expect_null(cpt("batch_cvmb", matrix(1, 1, 1), list(piece), 1))
  expect_true(cpt("process_nonzero", list(piece), 1L))
  piece$A_v[2] <- 1
  expect_null(cpt("process_nonzero", list(piece), 1L))
})

test_that("malformed pieces and arguments answer NULL", {
  good <- unit_piece()
  drop <- function(name) good[setdiff(names(good), name)]
  pieces <- list(
    drop("zd"), drop("Rmat"), drop("Lmat"), drop("AggX"), drop("AggK"), drop("A_k"),
    drop("A_d"), drop("A_v"), drop("mult"), drop("M"),
    unit_piece(zd = matrix(0, 0, 0)), unit_piece(zd = matrix(NaN, 1, 1)),
    unit_piece(mult = c(1, 1)), unit_piece(M = 0), unit_piece(M = Inf),
    unit_piece(Rmat = matrix(0, 2, 0)), unit_piece(AggK = matrix(0, 1, 1)),
    unit_piece(Lmat = matrix(0, 1, 1)), unit_piece(AggX = matrix(0, 2, 0)),
    unit_piece(A_k = c(1L, 1L)), unit_piece(A_v = 1L), unit_piece(A_d = 1),
    unit_piece(A_d = 2L), unit_piece(A_k = NA_integer_), unit_piece(Rmat = 0),
    unname(good), 1)
  for (i in seq_along(pieces)) {
    expect_null(cpt("batch_cvmb", matrix(1, 1, 1), list(good, pieces[[i]]), 1),
                label = paste("piece", i))
  }
  # The nonzero test reads neither mult nor M.
  expect_true(cpt("process_nonzero", list(drop("mult"), drop("M")), 1L))
  expect_null(cpt("process_nonzero", list(drop("zd")), 1L))
  for (scale in list(0, -1, NaN, Inf, "a", NULL))
    expect_null(cpt("batch_cvmb", matrix(1, 1, 1), list(good), scale))
  for (W in list(matrix(1, 0, 1), matrix(1, 1, 0), 1, matrix(1L, 1, 1), matrix(1, 1, 2)))
    expect_null(cpt("batch_cvmb", W, list(good), 1))
  for (D in list(0L, -1L, NA, "a", NULL, 2L)) expect_null(cpt("process_nonzero", list(good), D))
  expect_null(cpt("batch_cvmb", matrix(1, 1, 1), good, 1))
})

test_that("a bootstrap R cannot allocate answers NULL", {
  # 2e5 grid points times 1e6 draws: the cumulative sums would need 1.6 TB.
  G <- 200000L
  big <- unit_piece(zd = matrix(as.double(seq_len(G)), G), mult = rep(1, G),
                    Rmat = matrix(0, G, 0), Lmat = matrix(0, 0, G))
  expect_null(cpt("batch_cvmb", matrix(1, 1e6, 1), list(big), 1))
})

test_that("the pretest statistic and its replicates equal the loops over units and grid points", {
  demo <- cvm_pretest_demo()
  for (case in list(list(units = 60L, clusters = 6L, draws = 9L, violation = 0),
                    list(units = 700L, clusters = 35L, draws = 49L, violation = 0.5))) {
    data <- demo$simulate_pretest(case$units, case$clusters, case$violation, seed = case$units)
    W <- demo$rademacher(case$draws, case$clusters)
    native <- demo$pretest_native(data, W, chunk_units = 50L)
    direct <- demo$pretest_loops(data, W)
    expect_equal(native$statistic, direct$statistic, tolerance = 1e-12)
    expect_equal(native$replicates, direct$replicates, tolerance = 1e-12)
    expect_gt(var(native$replicates), 0)
    expect_identical(native$p_value, direct$p_value)
  }
})

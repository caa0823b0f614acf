# The distinct grid and the dominance sums over it, every strategy checked
# against the direct comparison of every pair of grid points.

test_that("the distinct grid keeps first occurrences, treats -0 as 0 and counts multiplicities", {
  got <- cpt("distinct_grid", matrix(c(0, -0, 2, 1, 1, 1), 3))
  expect_identical(got, list(z = matrix(c(0, 2, 1, 1), 2), first = c(1L, 3L),
                             map = c(1L, 1L, 2L), mult = c(2L, 1L), M = 3L,
                             n_distinct = 2L))
  expect_identical(1 / got$z[1, 1], Inf)
})

test_that("the distinct grid equals distinct rows found by their bits", {
  set.seed(3)
  for (q in 1:4) {
    x <- matrix(sample(c(-1, 0, 0.1, 1 / 3, 2), 300 * q, TRUE), 300, q)
    x[sample(length(x), 20)] <- -0
    expect_identical(cpt("distinct_grid", x), ref_distinct_grid(x))
  }
  # Rows that differ in the last bit stay apart.
  x <- matrix(c(1, 1 + 2^-52, 1, 0.5, 0.5, 0.5), 3)
  expect_identical(cpt("distinct_grid", x)$map, c(1L, 2L, 1L))
})

test_that("the distinct grid of zero columns is one point of multiplicity n", {
  expect_identical(cpt("distinct_grid", matrix(0, 5, 0)),
                   list(z = matrix(0, 1, 0), first = 1L, map = rep(1L, 5),
                        mult = 5L, M = 5L, n_distinct = 1L))
})

test_that("the distinct grid answers NULL for a non-matrix, no rows or a non-finite entry", {
  refused <- list(1:4 + 0.5, matrix(0, 0, 2), matrix(c(1, NA), 1),
                  matrix(c(1, Inf), 2), matrix(c(1, NaN), 2), matrix(1:4, 2),
                  structure(matrix(1, 2, 2), class = "foo"), NULL, list(1))
  for (x in refused) expect_null(cpt("distinct_grid", x))
})

test_that("one varying column: tied points receive the same running total", {
  z <- matrix(c(1, 2, 2, 3), 4)
  expect_identical(dominance_via_finalize(z, diag(4)),
                   rbind(c(1, 0, 0, 0), c(1, 1, 1, 0), c(1, 1, 1, 0), 1))
})

test_that("every strategy equals the direct comparison of all pairs", {
  set.seed(11)
  # Columns that vary (first `vary`) and constant ones, -0 beside +0, ties,
  # inactive points, more than one block of 64 points for the masks.
  for (vary in 0:5) {
    for (G in c(1L, 7L, 64L, 150L)) {
      q <- 5L
      z <- matrix(0.25, G, q)
      for (c in seq_len(vary)) z[, c] <- sample(c(-1, -0, 0, 0.5, 1, 2), G, TRUE)
      values <- matrix(rnorm(G * 3), G, 3)
      values[sample(G, G %/% 3), ] <- 0
      expect_equal(dominance_via_finalize(z, values), ref_dominance_of(z, values),
                   tolerance = 1e-14, info = sprintf("vary %d, G %d", vary, G))
    }
  }
})

test_that("dominance on a grid of continuous points with two, three and seven columns", {
  set.seed(5)
  for (q in c(2L, 3L, 7L)) {
    z <- matrix(runif(300 * q), 300, q)
    values <- matrix(rnorm(300 * 2), 300, 2)
    expect_equal(dominance_via_finalize(z, values), ref_dominance_of(z, values),
                 tolerance = 1e-14)
  }
})

test_that("a grid without columns or without active points", {
  expect_identical(dominance_via_finalize(matrix(0, 3, 0), matrix(c(1, 2, 0), 3)),
                   matrix(3, 3, 1))
  expect_identical(dominance_via_finalize(matrix(c(1, 2, 3), 3), matrix(0, 3, 2)),
                   matrix(0, 3, 2))
})

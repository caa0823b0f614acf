cov_gram <- function(psi, means = NULL, chunk = 2L, scale = 1, mode = 2L) {
  .Call(vask:::C_vask_retained_cov_gram, psi, means, chunk, scale, mode)
}
diag_summary <- function(x, chunk = 2L, weights = FALSE) {
  .Call(vask:::C_vask_diag_summary, x, chunk, weights)
}

# ---- set rows ---------------------------------------------------------------

test_that("a scalar start writes the source rows into the target block in place", {
  target <- matrix(0, 5, 2)
  source <- matrix(c(1, 2, 3, 4), 2, 2)
  expect_true(set_rows(target, 3L, source))
  expect_identical(target, rbind(0, 0, c(1, 3), c(2, 4), 0))
  # A double start is read as a count as well. (An expectation keeps a
  # reference to the value it checked, so each write starts from a fresh
  # target.)
  target <- matrix(0, 5, 2)
  expect_true(set_rows(target, 1, source))
  expect_identical(target[1:2, ], source)
})

test_that("an unusable scalar-start request answers FALSE and leaves the target untouched", {
  source <- matrix(c(1, 2, 3, 4), 2, 2)
  cases <- list(
    past_end = list(5L, source),
    zero_start = list(0L, source),
    na_start = list(NA_integer_, source),
    fractional_start = list(2.5, source),
    infinite_start = list(Inf, source),
    start_too_large = list(2^31, source),
    classed_start = list(structure(1L, class = "foo"), source),
    long_start = list(c(1L, 2L), source),
    string_start = list("1", source),
    column_mismatch = list(1L, matrix(1, 2, 3)),
    nonfinite_source = list(1L, matrix(c(1, NA, 3, 4), 2, 2)),
    integer_source = list(1L, matrix(1:4, 2, 2)),
    source_not_matrix = list(1L, c(1, 2)),
    short_list = list(list(NULL, 1L), source)
  )
  for (nm in names(cases)) {
    target <- matrix(0, 5, 2)
    expect_false(set_rows(target, cases[[nm]][[1]], cases[[nm]][[2]]), label = nm)
    expect_identical(target, matrix(0, 5, 2), label = nm)
  }
  expect_false(set_rows(matrix(0L, 5, 2), 1L, source))
  expect_false(set_rows(new.env(), 1L, source))
})

test_that("a list spec copies, negates or scales source columns into a block or a scatter of rows", {
  source <- matrix(as.numeric(1:6), 3, 2)
  target <- matrix(0, 5, 2)
  expect_true(set_rows(target, list(2:4, 1L, 2L, -1), source))
  expect_identical(target[, 1], c(0, -4, -5, -6, 0))

  target <- matrix(0, 5, 2)
  expect_true(set_rows(target, list(c(4L, 2L, 3L), 1L, 2L, -1), source))
  expect_identical(target[, 1], c(0, -5, -6, -4, 0))

  target <- matrix(0, 3, 3)
  expect_true(set_rows(target, list(NULL, c(3L, 1L), c(1L, 2L), c(2.5, 1)), source))
  expect_identical(target, cbind(4:6, 0, 2.5 * (1:3)))

  # Without multipliers every pair is a plain copy; non-finite values pass.
  target <- matrix(0, 4, 1)
  source <- matrix(c(NA, Inf, 1), 3, 1)
  expect_true(set_rows(target, list(c(1L, 3L, 4L), 1L, 1L), source))
  expect_identical(target[, 1], c(NA, 0, Inf, 1))
  expect_true(set_rows(target, list(2:4, integer(), integer()), source))
})

test_that("a target that another argument overlaps answers FALSE and keeps its values", {
  # Multipliers read after a write into their own storage would give
  # 200 20 here instead of 30 20.
  tg <- matrix(c(2, 3), 1, 2)
  expect_false(set_rows(tg, list(NULL, c(2L, 1L), c(1L, 2L), tg), matrix(10, 1, 2)))
  expect_identical(tg, matrix(c(2, 3), 1, 2))
  x <- matrix(as.numeric(1:8), 4, 2)
  expect_false(set_rows(x, list(NULL, 1:2, 2:1), x))
  expect_false(set_rows(x, 1L, x))
  expect_identical(x, matrix(as.numeric(1:8), 4, 2))
  # A source that is a view of the target's storage overlaps it as well.
  view <- .Internal(wrap_meta(x, 0L, 0L))
  expect_false(set_rows(x, 1L, view))
  expect_identical(x, matrix(as.numeric(1:8), 4, 2))
})

test_that("a target that another binding shares, or a deferred one, is never written", {
  source <- matrix(c(1, 2, 3, 4), 2, 2)
  a <- matrix(0, 3, 2)
  b <- a
  expect_false(set_rows(a, 1L, source))
  expect_false(set_rows(a, list(1:2, 1:2, 1:2), source))
  expect_identical(a, matrix(0, 3, 2))
  expect_identical(b, matrix(0, 3, 2))
  deferred <- .Internal(wrap_meta(matrix(0, 3, 2), 0L, 0L))
  expect_false(set_rows(deferred, 1L, source))
  expect_identical(deferred, matrix(0, 3, 2))
  # Held by one binding, the same target is written in place.
  a <- matrix(0, 3, 2)
  expect_true(set_rows(a, 2L, source))
  expect_identical(a, rbind(0, source))
})

test_that("an unusable list spec answers FALSE before writing anything", {
  source <- matrix(as.numeric(1:6), 3, 2)
  cases <- list(
    rows_null_needs_equal_rows = list(NULL, 1L, 1L),
    rows_out_of_range = list(c(1L, 2L, 6L), 1L, 1L),
    rows_na = list(c(1L, NA, 3L), 1L, 1L),
    rows_wrong_length = list(1:2, 1L, 1L),
    rows_double = list(c(1, 2, 3), 1L, 1L),
    target_column_out_of_range = list(1:3, c(1L, 3L), c(1L, 1L)),
    source_column_out_of_range = list(1:3, c(1L, 2L), c(1L, 3L)),
    column_na = list(1:3, NA_integer_, 1L),
    column_lengths_differ = list(1:3, c(1L, 2L), 1L),
    columns_double = list(1:3, 1, 1),
    multipliers_short = list(1:3, c(1L, 2L), c(1L, 2L), 2),
    multipliers_integer = list(1:3, 1L, 1L, 2L)
  )
  for (nm in names(cases)) {
    target <- matrix(0, 5, 2)
    expect_false(set_rows(target, cases[[nm]], source), label = nm)
    expect_identical(target, matrix(0, 5, 2), label = nm)
  }
})

# ---- multiplier accumulation --------------------------------------------------

test_that("chunk rows are added into their units' rows in place, skipping unmapped rows", {
  set.seed(3)
  rows <- matrix(rnorm(14), 7, 2)
  row_map <- c(1L, 2L, NA, 4L, 0L, 3L, 9L)
  unit_map <- c(2L, NA, 1L, 5L)
  acc <- matrix(1, 3, 2)
  counts <- c(1L, 0L, 2L)
  ref <- reference_unit_sums(acc + 0, counts + 0L, rows, row_map, unit_map)
  expect_true(multiplier_acc(acc, counts, rows, row_map, unit_map))
  expect_identical(acc, ref$acc)
  expect_identical(counts, ref$counts)
  expect_identical(counts, c(2L, 1L, 2L))
})

test_that("a non-finite chunk value stops the accumulation before anything is written", {
  rows <- matrix(c(1, 2, 3, 10, NaN, 30), 3, 2)
  acc <- matrix(0, 2, 2)
  counts <- c(0L, 0L)
  expect_false(multiplier_acc(acc, counts, rows, 1:3, c(1L, 2L, 1L)))
  expect_identical(acc, matrix(0, 2, 2))
  expect_identical(counts, c(0L, 0L))
  # A non-finite value in a row that maps to no unit is never read.
  acc <- matrix(0, 2, 2)
  counts <- c(0L, 0L)
  expect_true(multiplier_acc(acc, counts, rows, c(1L, NA, 3L), c(1L, 2L, 1L)))
  expect_identical(acc, matrix(c(4, 0, 40, 0), 2, 2))
  expect_identical(counts, c(2L, 0L))
})

test_that("a unit count that cannot take one more row stops the accumulation with every count restored", {
  for (full in c(NA_integer_, .Machine$integer.max)) {
    acc <- matrix(0, 2, 1)
    counts <- c(5L, full)
    # Unit 1 is counted twice before the row of the full unit is met.
    expect_false(multiplier_acc(acc, counts, matrix(c(1, 2, 3), 3, 1), 1:3,
                                c(1L, 1L, 2L)))
    expect_identical(counts, c(5L, full))
    expect_identical(acc, matrix(0, 2, 1))
  }
  counts <- c(0L, .Machine$integer.max - 1L)
  acc <- matrix(0, 2, 1)
  expect_false(multiplier_acc(acc, counts, matrix(1, 3, 1), 1:3, c(2L, 1L, 2L)))
  expect_identical(counts, c(0L, .Machine$integer.max - 1L))
})

test_that("accumulators that another binding shares, deferred ones, or ones an argument overlaps answer NULL", {
  rows <- matrix(c(1, 2), 2, 1)
  acc <- matrix(0, 2, 1)
  counts <- c(0L, 0L)
  shared_acc <- acc
  expect_null(multiplier_acc(acc, counts, rows, 1:2, 1:2))
  expect_identical(list(acc, shared_acc, counts),
                   list(matrix(0, 2, 1), matrix(0, 2, 1), c(0L, 0L)))
  acc <- matrix(0, 2, 1)
  shared_counts <- counts
  expect_null(multiplier_acc(acc, counts, rows, 1:2, 1:2))
  expect_identical(list(acc, counts, shared_counts),
                   list(matrix(0, 2, 1), c(0L, 0L), c(0L, 0L)))
  counts <- c(0L, 0L)
  # A compact sequence written through would print 2 3 4 yet sum to 6.
  cs <- 1:3
  acc3 <- matrix(0, 3, 1)
  expect_null(multiplier_acc(acc3, cs, matrix(1, 3, 1), 1:3, 1:3))
  expect_identical(cs, 1:3)
  expect_identical(sum(cs), 6L)
  expect_identical(acc3, matrix(0, 3, 1))
  # counts that are also the unit map, or the row map.
  cnt <- c(1L, 2L)
  expect_null(multiplier_acc(acc, cnt, rows, 1:2, cnt))
  expect_null(multiplier_acc(acc, cnt, rows, cnt, 1:2))
  expect_identical(cnt, c(1L, 2L))
  # An accumulator that is also the chunk.
  expect_null(multiplier_acc(acc, counts, acc, 1:2, 1:2))
  expect_identical(acc, matrix(0, 2, 1))
  # Held by one binding each, they are updated in place.
  acc <- matrix(0, 2, 1)
  counts <- c(0L, 0L)
  expect_true(multiplier_acc(acc, counts, rows, 1:2, 2:1))
  expect_identical(acc, matrix(c(2, 1), 2, 1))
  expect_identical(counts, c(1L, 1L))
})

test_that("multiplier accumulation answers NULL for mismatched shapes and types", {
  acc <- matrix(0, 2, 2)
  counts <- c(0L, 0L)
  rows <- matrix(1, 3, 2)
  cases <- list(
    acc_integer = list(matrix(0L, 2, 2), counts, rows, 1:3, 1:2),
    acc_vector = list(c(0, 0), counts, rows, 1:3, 1:2),
    counts_double = list(acc, c(0, 0), rows, 1:3, 1:2),
    counts_short = list(acc, 0L, rows, 1:3, 1:2),
    rows_columns = list(acc, counts, matrix(1, 3, 3), 1:3, 1:2),
    rows_vector = list(acc, counts, c(1, 1), 1:2, 1:2),
    row_map_short = list(acc, counts, rows, 1:2, 1:2),
    row_map_double = list(acc, counts, rows, c(1, 2, 3), 1:2),
    unit_map_double = list(acc, counts, rows, 1:3, c(1, 2)),
    unit_map_null = list(acc, counts, rows, 1:3, NULL)
  )
  for (nm in names(cases)) {
    expect_null(do.call(multiplier_acc, cases[[nm]]), label = nm)
  }
  expect_identical(acc, matrix(0, 2, 2))
  expect_identical(counts, c(0L, 0L))
})

# ---- retained covariance --------------------------------------------------------

test_that("mode 2 computes chunked means and the scaled centred cross-product", {
  fx <- if_fixture(n = 11L, J = 3L)
  for (g in c(1L, 3L, 11L, 40L)) {
    r <- cov_gram(fx$psi, chunk = g, scale = 11, mode = 2L)
    expect_named(r, c("means", "V"))
    expect_identical(r$means, unname(reference_chunked_means(fx$psi, g)))
    d <- sweep(fx$psi, 2L, r$means)
    expect_equal(r$V, crossprod(d) / 11, tolerance = 1e-13, ignore_attr = TRUE)
    expect_true(isSymmetric(r$V))
  }
})

test_that("mode 1 divides at the end and mode 3 per chunk, differing only in rounding", {
  fx <- if_fixture(n = 11L, J = 3L)
  means <- colMeans(fx$psi)
  v1 <- cov_gram(fx$psi, means, chunk = 4L, scale = 7, mode = 1L)
  v3 <- cov_gram(fx$psi, means, chunk = 4L, scale = 7, mode = 3L)
  expect_true(is.matrix(v1) && identical(dim(v1), c(3L, 3L)))
  expect_equal(v1, v3, tolerance = 1e-14)
  expect_equal(v1, crossprod(sweep(fx$psi, 2L, means)) / 7, tolerance = 1e-13,
               ignore_attr = TRUE)
  # A double chunk size is read as a count.
  expect_identical(cov_gram(fx$psi, means, chunk = 4, scale = 7, mode = 1L), v1)
})

test_that("the retained covariance answers NULL for unusable arguments", {
  psi <- matrix(as.numeric(1:6), 3, 2)
  cases <- list(
    scale_zero = list(psi, NULL, 2L, 0, 2L),
    scale_negative = list(psi, NULL, 2L, -1, 2L),
    scale_integer = list(psi, NULL, 2L, 1L, 2L),
    scale_infinite = list(psi, NULL, 2L, Inf, 2L),
    chunk_negative = list(psi, NULL, -1L, 1, 2L),
    chunk_zero = list(psi, NULL, 0L, 1, 2L),
    chunk_fraction = list(psi, NULL, 1.5, 1, 2L),
    chunk_classed = list(psi, NULL, structure(2L, class = "foo"), 1, 2L),
    chunk_environment = list(psi, NULL, new.env(), 1, 2L),
    mode_na = list(psi, NULL, 2L, 1, NA_integer_),
    mode_zero = list(psi, c(1, 2), 2L, 1, 0L),
    mode_four = list(psi, c(1, 2), 2L, 1, 4),
    mode_negative = list(psi, c(1, 2), 2L, 1, -1L),
    mode_classed = list(psi, NULL, 2L, 1, structure(2L, class = "foo")),
    psi_nonfinite = list(matrix(c(1, NA, 3, 4), 2), NULL, 2L, 1, 2L),
    psi_integer = list(matrix(1:6, 3), NULL, 2L, 1, 2L),
    psi_empty = list(matrix(0, 0, 2), NULL, 2L, 1, 2L),
    means_missing = list(psi, NULL, 2L, 1, 1L),
    means_short = list(psi, 1, 2L, 1, 1L),
    means_nonfinite = list(psi, c(1, NaN), 2L, 1, 3L),
    overflow = list(matrix(c(1e200, -1e200, 0), 3, 1), c(0), 2L, 1, 1L),
    mean_overflow = list(matrix(c(1.7e308, 1.7e308, 1.7e308), 3, 1), NULL, 3L,
                         1, 2L)
  )
  for (nm in names(cases)) {
    expect_null(do.call(cov_gram, cases[[nm]]), label = nm)
  }
})

# ---- diagnostic summary ---------------------------------------------------------

test_that("weights mode gives the Kish effective sample size", {
  expect_identical(diag_summary(c(1, 1, 1, 1), 2L, TRUE),
                   list(status = "available", reason = NA_character_, value = 4))
  w <- c(0.5, 2, 1, 3, 0.25)
  for (chunk in list(1L, 2, 5L, 1e300)) {
    r <- diag_summary(w, chunk, TRUE)
    expect_equal(r$value, sum(w)^2 / sum(w^2), tolerance = 1e-15)
  }
})

test_that("plain mode gives the minimum and maximum", {
  expect_identical(diag_summary(c(3, -2, 7, 0), 3L),
                   list(status = "available", reason = NA_character_,
                        min = -2, max = 7))
})

test_that("unusable vectors give an unavailable record with its reason", {
  na <- NA_real_
  cases <- list(
    list(numeric(), TRUE, "empty_vector"),
    list(numeric(), FALSE, "empty_vector"),
    list(c(1, Inf, 2), TRUE, "nonfinite_vector"),
    list(c(1, 2, NA), FALSE, "nonfinite_vector"),
    list(c(1, 0), TRUE, "nonpositive_weights"),
    list(c(1, -3), TRUE, "nonpositive_weights")
  )
  for (case in cases) {
    expected <- if (case[[2]]) {
      list(status = "unavailable", reason = case[[3]], value = na)
    } else {
      list(status = "unavailable", reason = case[[3]], min = na, max = na)
    }
    expect_identical(diag_summary(case[[1]], 2L, case[[2]]), expected)
  }
})

test_that("the diagnostic summary answers NULL for unusable arguments", {
  cases <- list(
    x_integer = list(1:3, 2L, TRUE),
    x_null = list(NULL, 2L, TRUE),
    x_classed = list(structure(c(1, 2), class = "foo"), 2L, TRUE),
    weights_na = list(c(1, 2), 2L, NA),
    weights_numeric = list(c(1, 2), 2L, 1),
    chunk_zero = list(c(1, 2), 0L, TRUE),
    chunk_na = list(c(1, 2), NA_integer_, TRUE),
    chunk_fraction = list(c(1, 2), 1.5, TRUE),
    chunk_infinite = list(c(1, 2), Inf, TRUE),
    chunk_long = list(c(1, 2), c(1L, 2L), TRUE),
    chunk_environment = list(c(1, 2), new.env(), TRUE)
  )
  for (nm in names(cases)) {
    expect_null(do.call(diag_summary, cases[[nm]]), label = nm)
  }
})

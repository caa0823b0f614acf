test_that("queries find the postings of both dates, as a direct search does", {
  p <- pair_panel()
  op <- pair_create(p)
  expect_identical(typeof(op), "externalptr")
  rows_all <- seq_along(p$row_units)
  for (pair in list(c(1L, 2L), c(2L, 1L), c(3L, 1L), c(2L, 2L))) {
    for (rows in list(rows_all, rev(rows_all), c(4L, 1L, 10L), integer(0))) {
      got <- pair_query(op, rows, pair)
      expect_identical(got, pair_reference(p, rows, pair[1], pair[2]))
      got_double <- pair_query(op, as.double(rows), pair, read = FALSE)
      expect_identical(got_double,
                       list(obs = got$obs, pos_s = NULL, pos_t = NULL))
    }
  }
})

test_that("each cell is searched once; repeated queries are cache hits", {
  p <- pair_panel()
  op <- pair_create(p)
  counters <- function() pair_query(op, NULL, NULL, action = 1L)
  expect_identical(counters(), c(0, 0, 0))
  rows <- 1:9
  pair_query(op, rows, c(1L, 2L))
  first <- counters()
  expect_identical(first[3], 1)
  # every A-unit is searched at s; those found at s are searched at t too
  found_s <- sum(p$present[p$row_units[rows], 1])
  expect_identical(first[1:2], c(9 + found_s, 0))
  pair_query(op, rows, c(1L, 2L))
  expect_identical(counters(), first + c(0, 9 + found_s, 1))
  # a pair with an empty date is not live: a query, no lookups
  out <- pair_query(op, rows, c(1L, 4L))
  expect_identical(out$obs, integer(0))
  expect_identical(counters(), first + c(0, 9 + found_s, 2))
})

test_that("creation answers NULL for unusable inputs", {
  p <- pair_panel()
  R <- length(p$row_units); D <- length(p$date_start)
  reservation <- 8 * D + R * (3 * D + 64) + 4096
  with_attr <- structure(p$date_end, foo = 1)
  cases <- list(
    unbounded = list(bound = NULL),
    below_reservation = list(bound = reservation - 1),
    duplicated_row = list(rows = c(1L, 2L, 1L)),
    row_outside_units = list(rows = c(1L, R + 1L)),
    na_row = list(rows = c(1L, NA)),
    double_rows = list(rows = c(1, 2)),
    kept_text = list(kept = "a")
  )
  for (name in names(cases)) {
    a <- modifyList(list(rows = seq_len(R), bound = 1e6, kept = c(1, 2)),
                    cases[[name]], keep.null = TRUE)
    rows <- plain(a$rows)
    got <- native("C_gmm_pair_operation_create", rows, p$row_units,
                  p$post_a_index, p$post_obs_index, p$date_start, p$date_end,
                  p$date_count, a$kept, a$bound)
    expect_null(got, label = name)
  }
  expect_false(is.null(pair_create(p, bound = reservation)))
  rows <- plain(1:3)
  expect_null(native("C_gmm_pair_operation_create", rows, p$row_units,
                     p$post_a_index, p$post_obs_index, p$date_start,
                     with_attr, p$date_count, 1, 1e6))
  expect_null(native("C_gmm_pair_operation_create", rows, p$row_units,
                     p$post_a_index, p$post_obs_index[-1], p$date_start,
                     p$date_end, p$date_count, 1, 1e6))
  expect_null(native("C_gmm_pair_operation_create", 1:3, p$row_units,
                     p$post_a_index, p$post_obs_index, p$date_start,
                     p$date_end, p$date_count, 1, 1e6))  # ALTREP rows
  expect_null(native("C_gmm_pair_operation_create", rows, 1:12,
                     p$post_a_index, p$post_obs_index, p$date_start,
                     p$date_end, p$date_count, 1, 1e6))  # ALTREP units
  expect_refusal(pair_create(p, bound = 0),
                 "`max_matrix_entries` must be an explicit finite integer bound in [1, 2^53 - 1].",
                 "vask_gmm_bound_error")
})

test_that("queries answer NULL for unusable requests", {
  p <- pair_panel()
  op <- pair_create(p, rows = 1:6)
  cases <- list(
    unregistered_row = list(rows = 7L),
    row_outside_units = list(rows = 99L),
    fractional_row = list(rows = 1.5),
    too_many_rows = list(rows = c(1:6, 1L)),
    pair_na = list(pair = c(1L, NA)),
    pair_beyond_dates = list(pair = c(1L, 5L)),
    pair_length = list(pair = 1L),
    read_na = list(read = NA),
    read_number = list(read = 1)
  )
  for (name in names(cases)) {
    a <- modifyList(list(rows = 1:3, pair = c(1L, 2L), read = TRUE),
                    cases[[name]])
    got <- native("C_gmm_pair_operation_query", op, plain(a$rows),
                  plain(a$pair), a$read,
                  1e6, 0L)
    expect_null(got, label = name)
  }
  # a negative unit, or a live pair whose date bounds leave the postings
  p2 <- p; p2$row_units[2] <- -1L
  expect_null(pair_query(pair_create(p2), 2L, c(1L, 2L)))
  p3 <- p; p3$date_end[2] <- length(p$post_a_index) + 1L
  expect_null(pair_query(pair_create(p3), 1:3, c(1L, 2L)))
  expect_identical(pair_query(op, NULL, NULL, action = 1L), c(0, 0, 0))
})

test_that("misuse of the operation object raises its classed conditions", {
  p <- pair_panel()
  op <- pair_create(p)
  cases <- list(
    list(quote(pair_query(op, 1L, c(1L, 2L), action = 3L)),
         "Invalid sparse pair operation action."),
    list(quote(pair_query(op, 1L, c(1L, 2L), action = 0)),
         "Invalid sparse pair operation action."),
    list(quote(pair_query(op, 1L, c(1L, 2L), action = NA_integer_)),
         "Invalid sparse pair operation action."),
    list(quote(pair_query(list(), 1L, c(1L, 2L), action = 2L)),
         "Cannot release foreign sparse pair storage."),
    list(quote(pair_query(list(), 1L, c(1L, 2L))),
         "Sparse pair operation lacks its live owned storage."),
    list(quote(pair_query(op, 1L, c(1L, 2L), bound = 2e6)),
         "Sparse pair operation live storage exceeds its admitted reservation."),
    list(quote(pair_query(op, 1L, c(1L, 2L), bound = NULL)),
         "Sparse pair operation live storage exceeds its admitted reservation.")
  )
  for (case in cases) {
    expect_refusal(eval(case[[1]]), case[[2]], "vask_gmm_bound_error")
  }
  # a pointer of another kind
  other <- unserialize(serialize(op, NULL))  # same tag, no native record
  expect_refusal(pair_query(other, 1L, c(1L, 2L)),
                 "Sparse pair operation lacks its live owned storage.",
                 "vask_gmm_bound_error")
  expect_null(pair_query(other, 1L, c(1L, 2L), action = 2L))
  # release: once, harmless twice, refused afterwards
  expect_null(pair_query(op, NULL, NULL, action = 2L))
  expect_null(pair_query(op, NULL, NULL, action = 2L))
  expect_refusal(pair_query(op, 1L, c(1L, 2L)),
                 "Sparse pair operation lacks its live owned storage.",
                 "vask_gmm_bound_error")
  expect_refusal(pair_query(op, NULL, NULL, action = 1L),
                 "Sparse pair operation lacks its live owned storage.",
                 "vask_gmm_bound_error")
  # the garbage collector finalizes operations that were never released
  for (i in 1:20) pair_create(p)
  gc()
  succeed()
})

test_that("an NA A-index met by a search is refused by name", {
  p <- pair_panel()
  p$post_a_index[p$date_start[1]] <- NA_integer_
  op <- pair_create(p)
  rows <- which(p$row_units > 0)
  expect_refusal(pair_query(op, rows, c(1L, 2L)),
                 "Malformed arguments to `C_gmm_cp08_sparse_pair_rows`: a visited posting A-index is NA.",
                 "vask_gmm_bound_error")
})

test_that("the exported cap and search reach other compiled code", {
  skip_if(is.null(ccallable_fixture()), "no C compiler for the fixture")
  expect_identical(fixture_call("fixture_pair_cap", NULL), Inf)
  expect_identical(fixture_call("fixture_pair_cap", 12), 12)
  expect_refusal(fixture_call("fixture_pair_cap", -1),
                 "`max_matrix_entries` must be an explicit finite integer bound in [1, 2^53 - 1].",
                 "vask_gmm_bound_error")
  a <- c(2L, 4L, 7L, 9L, 11L)
  for (unit in 0:12) {
    want <- match(unit, a, nomatch = 0L)
    expect_identical(fixture_call("fixture_pair_search", a, 1L, 5L, unit),
                     want)
  }
  expect_identical(fixture_call("fixture_pair_search", a, 2L, 3L, 9L), 0L)
})

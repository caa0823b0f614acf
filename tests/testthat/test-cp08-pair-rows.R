pair_rows_args <- function(p, rows, dates = c(2L, 4L), chunk = 3L,
                           budget = NULL) {
  list(y = p$y, date_start = p$date_start, post_a_index = p$post_a_index,
       post_obs_index = p$post_obs_index, rows = as.integer(rows),
       a_index = p$a_index, dates = as.integer(dates),
       chunk = as.integer(chunk), max_matrix_entries = budget)
}

test_that("pair rows equal the outcome differences read from the data frame", {
  p <- cp08_fixture(n_units = 16L)
  rows <- c(1L, 2L, 5L, 7L, 8L, 11L, 16L)
  for (dates in list(c(2L, 4L), c(5L, 1L), c(3L, 3L))) {
    r <- cp08_call("C_gmm_cp08_pair_rows", pair_rows_args(p, rows, dates))
    expect_named(r, c("dy", "status", "counts"))
    expect_identical(r$dy, cp08_ref_dy(p, rows, dates[1], dates[2]))
    expect_identical(r$status, integer(4))
    expect_identical(r$counts, c(2, 2) * length(rows))
  }
})

test_that("empty rows give an empty result within a one-entry budget", {
  p <- cp08_fixture()
  r <- cp08_call("C_gmm_cp08_pair_rows",
                 pair_rows_args(p, integer(0), budget = 1))
  expect_identical(r, list(dy = numeric(0), status = integer(4),
                           counts = c(0, 0)))
})

test_that("a lookup failure in a group is reported before an earlier read failure", {
  p <- cp08_fixture(n_units = 16L)
  p$post_obs_index[cp08_slot(p, 12L, 4L)] <- NA_integer_  # row 12: NA at t
  p$post_a_index[cp08_slot(p, 15L, 2L)] <- 0L            # row 15: no posting at s
  r <- cp08_call("C_gmm_cp08_pair_rows",
                 pair_rows_args(p, c(3L, 12L, 15L), chunk = 10L))
  expect_identical(r$status, c(1L, 2L, 2L, 3L))
  expect_identical(r$dy, c(cp08_ref_dy(p, 3L, 2, 4), 0, 0))
  # row 3: 2 lookups and 2 reads; row 12: 2 lookups; row 15: the miss at s
  expect_identical(r$counts, c(5, 2))
})

test_that("status codes and lookup counts follow the first data failure", {
  p <- cp08_fixture(n_units = 16L)
  cases <- list(
    list(edit = function(p) { p$a_index[5] <- NA_integer_; p },
         status = c(1L, 2L, 2L, 2L), counts = c(2 + 1, 2)),
    list(edit = function(p) { p$post_a_index[cp08_slot(p, 5L, 4L)] <- 0L; p },
         status = c(1L, 2L, 2L, 2L), counts = c(2 + 2, 2)),
    list(edit = function(p) { p$post_obs_index[cp08_slot(p, 5L, 2L)] <- NA; p },
         status = c(2L, 2L, 2L, 2L), counts = c(2 + 4, 2 + 2)),
    list(edit = function(p) {
      p$y[p$post_obs_index[cp08_slot(p, 5L, 2L)]] <- -1e308
      p$y[p$post_obs_index[cp08_slot(p, 5L, 4L)]] <- 1e308
      p
    }, status = c(3L, 2L, 2L, 2L), counts = c(2 + 4, 2 + 4))
  )
  for (case in cases) {
    q <- case$edit(p)
    r <- cp08_call("C_gmm_cp08_pair_rows",
                   pair_rows_args(q, c(2L, 5L, 6L), chunk = 3L))
    expect_identical(r$status, case$status)
    expect_identical(r$counts, case$counts)
    expect_identical(r$dy[1], cp08_ref_dy(p, 2L, 2, 4))
  }
})

test_that("pair rows refuse malformed arguments in order", {
  p <- cp08_fixture()
  args <- pair_rows_args(p, c(1L, 4L, 9L))
  msg <- function(detail) {
    sprintf("Malformed arguments to `C_gmm_cp08_pair_rows`: %s.", detail)
  }
  expect_refusal_table("C_gmm_cp08_pair_rows", args, list(
    list(set = list(y = 1:3),
         message = "`y` in `C_gmm_cp08_pair_rows` must be a non-object double vector."),
    list(set = list(post_obs_index = 1:3),
         message = msg("posting A-unit and observation vectors differ in length")),
    list(set = list(rows = factor(1:3)),
         message = "`rows` in `C_gmm_cp08_pair_rows` must be a non-object integer vector."),
    list(set = list(a_index = integer(0), rows = integer(0)),
         message = msg("rows exceed the frame, or dates/chunk have the wrong length")),
    list(set = list(rows = 1:13),
         message = msg("rows exceed the frame, or dates/chunk have the wrong length")),
    list(set = list(dates = 2L),
         message = msg("rows exceed the frame, or dates/chunk have the wrong length")),
    list(set = list(chunk = c(1L, 2L)),
         message = msg("rows exceed the frame, or dates/chunk have the wrong length")),
    list(set = list(dates = c(2, 4)),
         message = "`dates` in `C_gmm_cp08_pair_rows` must be a non-object integer vector."),
    list(set = list(rows = c(4L, 1L, NA)), message = msg("rows outside the frame")),
    list(set = list(rows = c(1L, 13L)), message = msg("rows outside the frame")),
    list(set = list(rows = c(1L, 4L, 4L)), message = msg("rows must strictly increase")),
    list(set = list(dates = c(0L, 2L)), message = msg("pair dates outside the calendar")),
    list(set = list(dates = c(2L, NA)), message = msg("pair dates outside the calendar")),
    list(set = list(chunk = 0L), message = msg("chunk must be a positive count")),
    list(set = list(chunk = NA_integer_), message = msg("chunk must be a positive count")),
    list(set = list(max_matrix_entries = 2),
         message = "Allocation for C_gmm_cp08_pair_rows differences (3 entries) exceeds explicit `max_matrix_entries` (2).")
  ))
})

test_that("reference lookup finds positions with carried hints and refuses unusable tables", {
  expect_identical(native("C_vask_sel_ref_lookup", c(3, 5, 4), c(1, 3, 4, 5)),
                   c(2L, 4L, 3L))
  expect_identical(native("C_vask_sel_ref_lookup", c(3L, 9L, 1L), c(1, 3, 4, 5)),
                   c(2L, NA, 1L))
  expect_identical(native("C_vask_sel_ref_lookup", c(2, 7), numeric(0)),
                   c(NA_integer_, NA_integer_))
  expect_identical(native("C_vask_sel_ref_lookup", numeric(0), c(1, 2)), integer(0))
  refused <- list(
    repeated_table = list(1, c(1, 3, 3)),
    decreasing_table = list(1, c(3, 1)),
    nan_table = list(1, c(1, NaN)),
    na_integer_table = list(1L, c(1L, NA)),
    na_x = list(c(1, NA), c(1, 2)),
    classed_x = list(factor("a"), c(1, 2)),
    character_table = list(1, "a")
  )
  for (case in names(refused)) {
    expect_null(do.call(native, c("C_vask_sel_ref_lookup", refused[[case]])),
                label = case)
  }
})

test_that("reference slice gathers keyed entries at index + offset in each mode", {
  keys <- c(101, 103, 105)
  values <- matrix(1:6 + 0.5, 3, 2, dimnames = list(NULL, c("u", "v")))
  expect_identical(native("C_vask_sel_ref_slice", 1L, 3L, c(100, 10), keys,
                          c(7, 8, 9), NULL), 8)
  expect_identical(native("C_vask_sel_ref_slice", 2L, c(5, 1), c(100, 10), keys,
                          values, NULL),
                   matrix(c(3.5, 1.5, 6.5, 4.5), 2, dimnames = list(NULL, c("u", "v"))))
  expect_identical(native("C_vask_sel_ref_slice", 3L, 3L, c(100, 10), keys,
                          values, 2L),
                   matrix(5.5, 1, 1, dimnames = list(NULL, "v")))
  refused <- list(
    index_above_upper = list(1L, 11, c(100, 10), c(111), 1, NULL),
    index_zero = list(1L, 0, c(100, 10), c(100), 1, NULL),
    index_fraction = list(1L, 2.5, c(100, 10), keys, c(7, 8, 9), NULL),
    absent_key = list(1L, 2L, c(100, 10), keys, c(7, 8, 9), NULL),
    mode_fraction = list(1.5, 3L, c(100, 10), keys, c(7, 8, 9), NULL),
    mode_nan = list(NaN, 3L, c(100, 10), keys, c(7, 8, 9), NULL),
    mode_four = list(4L, 3L, c(100, 10), keys, c(7, 8, 9), NULL),
    infinite_bounds = list(1L, 3L, c(100, Inf), keys, c(7, 8, 9), NULL),
    short_values = list(1L, 3L, c(100, 10), keys, c(7, 8), NULL),
    column_outside = list(3L, 3L, c(100, 10), keys, values, 3L),
    column_na = list(3L, 3L, c(100, 10), keys, values, NA_integer_),
    matrix_rows = list(2L, 3L, c(100, 10), keys, values[1:2, ], NULL)
  )
  for (case in names(refused)) {
    expect_null(do.call(native, c("C_vask_sel_ref_slice", refused[[case]])),
                label = case)
  }
})

test_that("date rows report the simulated presence of every row, singletons included", {
  f <- sel_fixture()
  st <- f$state; po <- f$owner$postings
  singles <- list(st$id, f$owner$unit_id_key, f$owner$units$n_obs,
                  f$owner$units$obs_start, f$owner$observations$calendar_index)
  rows <- seq_along(st$a_index)
  for (d in seq_len(f$n_dates)) {
    got <- native("C_vask_sel_date_rows", as.double(rows), st$a_index,
                  po$post_a_index, c(po$date_start[d], po$date_end[d]), singles, d)
    expect_identical(got, as.double(f$seen[f$row_unit, d]), label = paste("date", d))
  }
  # A reversed range hides the postings but still resolves singleton rows.
  got <- native("C_vask_sel_date_rows", rows, st$a_index, po$post_a_index,
                c(po$date_end[2], po$date_start[2]), singles, 2L)
  expect_identical(got, as.double(st$a_index < 1 & f$seen[f$row_unit, 2]))
})

test_that("singleton membership reads -0 as +0 and never takes a two-observation unit", {
  singles <- function(n_obs, start = 1L, calendar = 3L)
    list(c(-0, 5), c(0, 5), n_obs, start, calendar)
  a_index <- c(0L, 0L)
  expect_identical(native("C_vask_sel_date_rows", 1:2, a_index, integer(0), NULL,
                          singles(c(1L, 1L), c(1L, 1L)), 3L), c(1, 1))
  expect_identical(native("C_vask_sel_date_rows", 1:2, a_index, integer(0), NULL,
                          singles(c(2L, 1L), c(1L, 1L)), 3L), c(0, 1))
  # A first observation beyond calendar_index is absence, not a read past it.
  expect_identical(native("C_vask_sel_date_rows", 1:2, a_index, integer(0), NULL,
                          singles(c(1L, 1L), c(2L, 9L)), 3L), c(0, 0))
  refused <- list(
    row_outside = list(3L, a_index, integer(0), NULL, NULL, 3L),
    row_fraction = list(1.5, a_index, integer(0), NULL, NULL, 3L),
    date_nan = list(1L, a_index, integer(0), NULL, NULL, NaN),
    date_fraction = list(1L, a_index, integer(0), NULL, NULL, 2.5),
    four_tables = list(1L, a_index, integer(0), NULL, singles(c(1L, 1L))[1:4], 3L),
    short_ids = list(1L, a_index, integer(0), NULL,
                     replace(singles(c(1L, 1L)), 1, list(5)), 3L),
    short_counts = list(1L, a_index, integer(0), NULL, singles(1L), 3L),
    empty_rows = list(integer(0), a_index, integer(0), NULL, NULL, 3L)
  )
  for (case in names(refused)) {
    expect_null(do.call(native, c("C_vask_sel_date_rows", refused[[case]])),
                label = case)
  }
})

test_that("panel records with out-of-range ranges or mistyped elements are refused", {
  f <- sel_fixture()
  cell <- sel_pair_cell(1L)
  fit <- function(state = f$state, owner = f$owner, single = 0)
    native("C_vask_sel_fit_block", sel_panel(f, state, owner), cell, NULL, NULL,
           NULL, c(3, single, 1e-10, 50))
  expect_false(is.null(fit()))
  edit <- function(x, path, value) { x[[path]] <- value; x }
  po <- f$owner$postings
  bad_owner <- list(
    date_end_past_postings = edit(f$owner, c("postings", "date_end"),
                                  replace(po$date_end, 5, length(po$post_a_index) + 1L)),
    date_start_zero = edit(f$owner, c("postings", "date_start"), replace(po$date_start, 1, 0L)),
    date_start_na = edit(f$owner, c("postings", "date_start"), replace(po$date_start, 2, NA)),
    short_date_end = edit(f$owner, c("postings", "date_end"), po$date_end[-1]),
    posting_lengths = edit(f$owner, c("postings", "post_obs_index"), po$post_obs_index[-1]),
    classed_y = edit(f$owner, c("observations", "y"), structure(f$owner$observations$y, class = "foo")),
    double_post_a = edit(f$owner, c("postings", "post_a_index"), as.double(po$post_a_index)),
    missing_postings = edit(f$owner, "postings", NULL)
  )
  for (case in names(bad_owner)) expect_null(fit(owner = bad_owner[[case]]), label = case)
  st <- f$state
  bad_state <- list(
    cohort_outside = edit(st, "cohort_index", replace(st$cohort_index, 1, 4L)),
    order_outside = edit(st, "cohort_order", replace(st$cohort_order, 1, 0L)),
    range_past_rows = edit(st, "cohort_end", replace(st$cohort_end, 3, length(st$U) + 1L)),
    range_fraction = edit(st, "cohort_start", replace(as.double(st$cohort_start), 2, 1.5)),
    short_w = edit(st, "w", st$w[-1]),
    integer_w = edit(st, "w", rep(1L, length(st$w))),
    zero_N = edit(st, "N", 0),
    logical_U_missing = edit(st, "U", NULL)
  )
  for (case in names(bad_state)) expect_null(fit(state = bad_state[[case]]), label = case)
  # Singleton tables are read only when asked for: a wrong id type is refused
  # by a single-date fit and ignored by a pair fit.
  typed <- edit(f$owner, "id_type", "character")
  expect_false(is.null(fit(owner = typed)))
  period <- list(cohort = 1L, date_spec = list(calendar_index = 2L))
  single <- function(owner) native("C_vask_sel_fit_block", sel_panel(f, owner = owner),
                                   list(period), 1L, list(has_intercept = TRUE, slope_cols = 2L),
                                   NULL, c(1, 1, 1e-10, 50))
  expect_false(is.null(single(f$owner)))
  expect_null(single(typed))
  # An owner behind an unforced promise is not run.
  env <- new.env()
  delayedAssign("panel_owner", stop("must not run"), assign.env = env)
  expect_null(native("C_vask_sel_fit_block", list(state = f$state, panel_ref = env),
                     cell, NULL, NULL, NULL, c(3, 0, 1e-10, 50)))
})

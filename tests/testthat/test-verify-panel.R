# Modes 9-11: identity matching, recoding of a sorted long panel and the
# posting layout, against reference computations in R.

test_that("mode 9 finds each element's first identical object, never an equal copy", {
  a <- list(1)
  b <- list(1)  # equal to a, a different object
  e <- new.env()
  expect_identical(verify(9L, list(a, b, a)), c(1L, 2L, 1L))
  search <- list(b, e, a, NULL)
  obj <- list(a, e, clone(e), NULL, b, clone(a))
  reference <- vapply(obj, function(x) {
    hit <- which(vapply(search, same_object, NA, b = x))
    if (length(hit)) hit[1] else 0L
  }, 1L)
  expect_identical(verify(9L, obj, search), reference)
  expect_identical(reference, c(3L, 2L, 0L, 4L, 1L, 0L))
  expect_identical(verify(9L, list(), NULL), integer(0))
  expect_identical(verify(9L, obj, list()), integer(6))
  for (bad in list(list(obj, 1), list(obj, "a"), list("a", NULL), list(NULL, NULL)))
    expect_null(verify(9L, bad[[1]], bad[[2]]))
})

test_that("mode 10 recodes a sorted panel as the reference does", {
  df <- verify_panel(units = 40L)
  ids <- unique(df$id)
  for (flag in list(NULL, 1L, 0L, TRUE)) {
    got <- verify(10L, list(df$id, df$time, df$y, df$group), ids, NULL, flag)
    want <- reference_recode(df$id, df$time, df$y, df$group, ids,
                             flag = isTRUE(flag == 1L))
    expect_identical(got, want)
  }
  # Integer times, outcomes and groups; double ids; -0 read as +0.
  dfi <- data.frame(id = c(-0, -0, 2, 7), time = c(1L, 3L, 2L, 2L),
                    y = c(1L, NA, 3L, 4L), group = c(0L, 0L, 4L, 0L))
  got <- verify(10L, as.list(dfi), c(0, 2, 7), NULL, NULL)
  expect_identical(got, reference_recode(dfi$id, dfi$time, dfi$y, dfi$group,
                                         c(0, 2, 7)))
  expect_identical(got$g_unit_int, c(Inf, 4, Inf))
  expect_identical(got$n_recoded, 2L)
  expect_identical(1 / got$unit_key[1], Inf)
  expect_true(got$fid_eq)
})

test_that("mode 10 compares the reference ids exactly and by type", {
  df <- data.frame(id = c(1L, 1L, 5L), time = c(1, 2, 1), y = 1:3 + 0.5,
                   group = c(2, 2, 0))
  cols <- as.list(df)
  fid <- function(ref) verify(10L, cols, ref)$fid_eq
  expect_true(fid(c(1L, 5L)))
  expect_false(fid(c(1, 5)))            # another type
  expect_false(fid(c(1L, 6L)))
  expect_false(fid(c(1L, 5L, 5L)))
  expect_false(fid(NULL))
  expect_false(fid(factor(c(1L, 5L))))
  cols$id <- c(1, 1, 5)
  expect_true(fid(c(1, 5)))
  expect_false(fid(c(1, NaN)))
})

test_that("mode 10 refuses every rule it checks with NULL", {
  base <- list(id = c(1L, 1L, 2L), time = c(1, 2, 1), y = c(0.5, NA, 1),
               group = c(3, 3, 0))
  with_col <- function(name, value) { x <- base; x[[name]] <- value; x }
  cases <- list(
    decreasing_id = with_col("id", c(2L, 2L, 1L)),
    repeated_time = with_col("time", c(1, 1, 1)),
    time_backwards = with_col("time", c(2, 1, 1)),
    group_changes = with_col("group", c(3, 4, 0)),
    na_id = with_col("id", c(NA, 1L, 2L)),
    inf_id = with_col("id", c(1, 1, Inf)),
    na_time = with_col("time", c(1, NA, 1)),
    nan_outcome = with_col("y", c(0.5, NaN, 1)),
    inf_outcome = with_col("y", c(0.5, Inf, 1)),
    negative_group = with_col("group", c(3, 3, -1)),
    na_group = with_col("group", c(3L, 3L, NA)),
    inf_group = with_col("group", c(3, 3, Inf)),
    string_column = with_col("y", c("a", "b", "c")),
    factor_column = with_col("group", factor(c(3, 3, 0))),
    short_column = with_col("time", c(1, 2)),
    three_columns = base[1:3],
    empty = lapply(base, function(x) x[0]))
  for (label in names(cases))
    expect_null(verify(10L, cases[[label]]), label = label)
  # With the flag, +Inf groups pass and negative ones are kept; -Inf and
  # NaN still fail.
  expect_identical(verify(10L, with_col("group", c(-2, -2, Inf)), NULL, NULL, 1L)$g_unit_int,
                   c(-2, Inf))
  expect_null(verify(10L, with_col("group", c(3, 3, -Inf)), NULL, NULL, 1L))
  expect_null(verify(10L, with_col("group", c(3, 3, NaN)), NULL, NULL, 1L))
  # 256 distinct times are recoded, 257 are not.
  n <- 257L
  wide <- list(id = seq_len(n), time = as.double(seq_len(n)), y = rep(1, n),
               group = rep(1, n))
  expect_null(verify(10L, wide))
  expect_length(verify(10L, lapply(wide, `[`, -1L))$calendar, 256L)
})

test_that("mode 10 checking form answers 1, 0 or -1 as the reference comparison does", {
  src <- list(c(1.5, 2, 3, 4), c(10L, 20L, 30L))
  idx <- c(2L, 4L, 1L)
  gathered <- list(src[[1]][idx], src[[2]][c(2L, 3L, 1L)])
  check <- function(g, s = src, i = idx) verify(10L, NULL, NULL, list(g, s, i))
  expect_identical(check(list(src[[1]][idx]), src[1]), 1L)
  expect_identical(check(list(c(2, 4, 1.5)), src[1]), 1L)
  expect_identical(check(list(c(2, 4, 9)), src[1]), 0L)
  expect_identical(check(list(c(10L, 20L, 31L)), src[2], c(1L, 2L, 3L)), 0L)
  # A missing gathered value answers -1 at once, even after a mismatch.
  expect_identical(check(list(c(9, 4, 1.5), c(NA, 20L, 30L)), src, idx), -1L)
  expect_identical(check(list(c(2, NaN, 1.5)), src[1]), -1L)
  # Unusable columns or indices answer NULL.
  expect_null(check(list(c(2, 4, 1.5)), list(1:4)))
  expect_null(check(list(c(2, 4)), src[1]))
  expect_null(check(list(c(2, 4, 1.5)), src[1], c(2L, 5L, 1L)))
  expect_null(check(list(c(2, 4, 1.5)), src[1], c(2, 4, 1)))
  expect_null(check(gathered, src[1]))
  expect_null(verify(10L, NULL, NULL, list(gathered, src)))
})

test_that("mode 11 lays out a long panel as the reference does", {
  for (seed in 1:4) {
    df <- verify_panel(units = 35L, n_dates = 9L, seed = seed)
    a <- layout_args(df)
    expect_identical(layout_call(a), do.call(reference_layout, a), label = seed)
  }
  # Unit numbers with gaps (units without rows), a wider calendar than the
  # times, and times out of order within a unit.
  df <- verify_panel(units = 20L, seed = 9L)
  a <- layout_args(df, calendar = c(-5, sort(unique(df$time)), 50))
  a$unit <- a$unit * 2L
  a$U <- max(a$unit) + 3L
  shuffled <- unlist(lapply(split(seq_along(a$unit), a$unit), rev), use.names = FALSE)
  for (name in c("unit", "time", "y", "group")) a[[name]] <- a[[name]][shuffled]
  expect_identical(layout_call(a), do.call(reference_layout, a))
})

test_that("mode 11 covers singletons, unobserved units and missing rows", {
  a <- list(unit = c(1L, 1L, 2L, 2L, 3L, 3L, 3L), time = c(1, 2, 1, 3, 1, 2, 3),
            y = c(0.5, NA, NA, NA, 1, 2, 3), group = c(4, 4, Inf, Inf, 0, 0, 0),
            U = 4L, calendar = c(1, 2, 3))
  got <- layout_call(a)
  expect_identical(got, do.call(reference_layout, a))
  expect_identical(got$single, 1L)
  expect_identical(got$unobs, c(2L, 4L))
  expect_identical(got$unit_to_a, c(0L, 0L, 1L, 0L))
  expect_identical(got$sy, c(0.5, NA, NA, NA))
  expect_identical(got$ug, c(4, Inf, 0, NA))
  expect_identical(got$post_obs_index, 2:4)
})

test_that("mode 11 refuses unusable panels with NULL", {
  a <- list(unit = c(1L, 1L, 2L, 2L), time = c(1, 2, 1, 3), y = c(1, 2, NA, 4),
            group = c(3, 3, 0, 0), U = 2L, calendar = c(1, 2, 3))
  with <- function(...) modifyList(a, list(...))
  cases <- list(
    unsorted_calendar = with(calendar = c(1, 3, 2)),
    repeated_calendar_date = with(calendar = c(1, 2, 2, 3)),
    nan_in_calendar = with(calendar = c(1, 2, NaN)),
    infinite_calendar = with(calendar = c(1, 2, 3, Inf)),
    empty_calendar = with(calendar = numeric(0)),
    time_off_calendar = with(time = c(1, 2, 1, 2.5)),
    nan_time = with(time = c(1, NaN, 1, 3)),
    repeated_unit_date = with(time = c(1, 1, 1, 3)),
    repeated_missing_date = with(time = c(1, 2, 3, 3)),
    unit_decreasing = with(unit = c(2L, 2L, 1L, 1L)),
    unit_above_count = with(U = 1L),
    more_units_than_rows = with(U = 5L),
    unit_zero = with(unit = c(0L, 1L, 2L, 2L)),
    unit_na = with(unit = c(1L, NA, 2L, 2L)),
    group_nan = with(group = c(3, 3, NaN, NaN)),
    group_minus_inf = with(group = c(3, 3, -Inf, -Inf)),
    group_changes_in_unit = with(group = c(3, 4, 0, 0)),
    outcome_inf = with(y = c(1, Inf, NA, 4)),
    outcome_nan_not_na = with(y = c(1, 2, NaN, 4)),
    unit_double = with(unit = c(1, 1, 2, 2)),
    time_integer = with(time = c(1L, 2L, 1L, 3L)),
    count_zero = with(U = 0L),
    count_fractional = with(U = 2.5),
    short_outcome = with(y = c(1, 2, 3)))
  expect_false(is.null(layout_call(a)))
  for (label in names(cases)) expect_null(layout_call(cases[[label]]), label = label)
  expect_null(verify(11L, a$unit, a$time, a$y, list(a$group, a$U)))
})

test_that("the mode 11 layout is read by the balanced slot rule of the pair-row kernel", {
  # Every pair-eligible unit is observed at every date; a singleton and an
  # unobserved unit sit between them and take no A-unit number.
  df <- verify_panel(units = 12L, n_dates = 5L, p_missing = 0, seed = 3L)
  full <- expand.grid(time = as.double(1:5), id = unique(df$id))[, c("id", "time")]
  full$y <- round(sin(seq_len(nrow(full))) * 10, 3)
  full$group <- 0
  extra <- data.frame(id = c(1L, 2L, 2L), time = c(2, 1, 4), y = c(9, NA, NA),
                      group = 0)
  long <- rbind(extra, full)
  a <- layout_args(long)
  lay <- layout_call(a)
  n_A <- length(lay$a_unit_index)
  for (pair in list(c(1L, 2L), c(2L, 5L), c(4L, 1L), c(3L, 3L))) {
    got <- native("C_gmm_cp08_pair_rows", lay$oy, lay$date_start,
                  lay$post_a_index, lay$post_obs_index, seq_len(n_A),
                  seq_len(n_A), pair, 4L, NULL)
    ids <- sort(unique(long$id))[lay$a_unit_index]
    y_at <- function(d) full$y[match(paste(ids, d), paste(full$id, full$time))]
    expect_identical(got$status, integer(4))
    expect_identical(got$dy, y_at(pair[2]) - y_at(pair[1]))
  }
})

test_that("the mode 11 layout of an unbalanced panel is read by binary search within dates", {
  df <- verify_panel(units = 40L, n_dates = 7L, p_missing = 0.2, seed = 5L)
  a <- layout_args(df)
  lay <- layout_call(a)
  ids <- sort(unique(df$id))[lay$a_unit_index]
  n_A <- length(ids)
  obs <- df[!is.na(df$y), ]
  key <- paste(obs$id, obs$time)
  for (s in 1:7) for (t in 1:7) {
    if (lay$date_count[s] == 0L || lay$date_count[t] == 0L) next
    bounds <- c(lay$date_start[s], lay$date_end[s], lay$date_start[t], lay$date_end[t])
    got <- native("C_gmm_cp08_sparse_pair_rows", seq_len(n_A), lay$post_a_index,
                  lay$post_obs_index, bounds, TRUE, NULL)
    ys <- obs$y[match(paste(ids, s), key)]
    yt <- obs$y[match(paste(ids, t), key)]
    both <- which(!is.na(ys) & !is.na(yt))
    expect_identical(got$obs, both)
    expect_identical(lay$oy[got$pos_t] - lay$oy[got$pos_s], yt[both] - ys[both])
  }
  # The slot rule never misreads this layout: a unit it does reach gets its
  # own outcomes, and a gap ends the walk with a missing-posting status.
  pr <- native("C_gmm_cp08_pair_rows", lay$oy, lay$date_start, lay$post_a_index,
               lay$post_obs_index, seq_len(n_A), seq_len(n_A), c(1L, 2L), 100L, NULL)
  read <- if (pr$status[1] == 0L) n_A else pr$status[4] - 1L
  ys <- obs$y[match(paste(ids, 1), key)]
  yt <- obs$y[match(paste(ids, 2), key)]
  expect_identical(pr$dy[seq_len(read)], (yt - ys)[seq_len(read)])
  expect_true(pr$status[1] %in% c(0L, 1L))
})

test_that("modes 10 and 11 chain: the recoded panel lays out as the reference does", {
  df <- verify_panel(units = 50L, seed = 21L)
  rec <- verify(10L, as.list(df), NULL, NULL, NULL)
  lay <- verify(11L, rec$pos_unit, rec$tt_d, rec$y_ord,
                list(rec$g_ord, length(rec$first), rec$calendar))
  expect_identical(lay, reference_layout(rec$pos_unit, rec$tt_d, rec$y_ord,
                                         rec$g_ord, length(rec$first), rec$calendar))
})

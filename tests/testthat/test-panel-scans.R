# Sorted matching, the pair-support scan, occupancy accumulation and catalog
# row mappings, against independent computations in R.

match_sorted <- function(values, table, from, to) {
  .Call(vask:::C_vask_match_sorted_double, values, table, from, to)
}

test_that("sorted matching finds the positions findInterval and match find", {
  set.seed(4)
  table <- sort(unique(round(runif(200, -50, 50), 1)))
  values <- c(sample(table, 40), round(runif(40, -60, 60), 2), -Inf, Inf)
  for (stretch in list(c(1, length(table)), c(17L, 150L), c(90, 90), c(3L, 2L))) {
    expect_identical(match_sorted(values, table, stretch[1], stretch[2]),
                     match_sorted_reference(values, table, stretch[1], stretch[2]))
  }
  ints <- sort(sample.int(1000L, 300L))
  probes <- sample.int(1100L, 200L)
  expect_identical(match_sorted(probes, ints, 5L, 250L),
                   match_sorted_reference(probes, ints, 5L, 250L))
  expect_identical(match_sorted(as.double(probes), ints, 1, 300),
                   match_sorted_reference(probes, ints, 1, 300))
  expect_identical(match_sorted(2L, c(1, 2, 3), 1, 3), 2L)
  expect_identical(match_sorted(integer(0), c(1, 2), 5, 9), integer(0))
  expect_identical(match_sorted(1:3, c(1, 2), 3, 2), rep(NA_integer_, 3))
})

test_that("sorted matching answers NULL for every unusable argument", {
  cases <- list(
    "NaN value" = list(c(1, NaN), c(1, 2, 3), 1, 3),
    "NA integer value" = list(c(1L, NA), 1:3, 1, 3),
    "NaN in the stretch" = list(1, c(1, NaN, 3), 1, 3),
    "NA in an integer stretch" = list(1L, c(1L, NA, 3L), 1L, 3L),
    "from below 1" = list(1, c(1, 2), 0, 2),
    "to past the table" = list(1, c(1, 2), 1, 3),
    "fractional bound" = list(1, c(1, 2), 1.5, 2),
    "infinite bound" = list(1, c(1, 2), 1, Inf),
    "NA integer bound" = list(1, c(1, 2), NA_integer_, 2L),
    "bound of length 2" = list(1, c(1, 2), c(1, 1), 2),
    "character values" = list("1", c(1, 2), 1, 2),
    "factor table" = list(1L, factor(c("a", "b")), 1, 2),
    "classed values" = list(structure(1, class = "id"), c(1, 2), 1, 2),
    "logical table" = list(1, c(TRUE, FALSE), 1, 2))
  for (name in names(cases)) {
    expect_null(do.call(match_sorted, cases[[name]]), label = name)
  }
  # NaN outside the searched stretch is not looked at
  expect_identical(match_sorted(3, c(NaN, 2, 3), 2, 3), 3L)
})

scan <- function(post_a_index, bounds, unit_cell, unit_mass, cell_remap = NULL,
                 sizes, chunk = 4, callback = NULL, env = NULL) {
  .Call(vask:::C_vask_pair_support_scan, post_a_index, bounds, unit_cell,
        unit_mass, cell_remap, sizes, chunk, callback, env)
}

test_that("the pair scan counts and weighs the units seen at both dates, per cell", {
  panel <- sparse_panel(n_units = 60L, n_cal = 5L)
  set.seed(5)
  K <- 6L
  N <- panel$n_units
  unit_cell <- sample(c(0L, 1:(K + 1L), NA), N, replace = TRUE)
  unit_mass <- sample(seq(0.25, 5, by = 0.25), N, replace = TRUE)
  remap <- c(3L, 1L, 2L, 0L, 6L, 5L, 4L)
  for (dates in list(c(1L, 2L), c(2L, 5L), c(4L, 3L), c(3L, 3L))) {
    bounds <- c(panel$bounds[, dates[1]], panel$bounds[, dates[2]])
    for (cell_remap in list(NULL, remap)) {
      for (chunk in c(1, 7, 60, 1e9)) {
        got <- scan(panel$post_a_index, bounds, unit_cell, unit_mass, cell_remap,
                    c(K, N), chunk)
        want <- pair_support_reference(panel$post_a_index, bounds, unit_cell,
                                       unit_mass, cell_remap, K, N)
        expect_identical(got[c("pair_count", "pair_mass", "n_observed")], want)
        expect_identical(got$chunks, ceiling(N / min(chunk, N)))
        expect_identical(got$ops, 4 * N)
      }
    }
  }
})

test_that("the pair scan walks only units 1..N, in chunks, with or without postings", {
  out <- scan(1:3, NULL, 1:10, as.double(1:10), NULL, c(2L, 10L), 4)
  expect_identical(out, list(pair_count = c(0L, 0L), pair_mass = c(0, 0),
                             n_observed = 0L, chunks = 3, ops = 10))
  expect_identical(scan(1:3, NULL, integer(0), numeric(0), NULL, c(0L, 0L), 1),
                   list(pair_count = integer(0), pair_mass = numeric(0),
                        n_observed = 0L, chunks = 0, ops = 0))
  # units 7 and 9 lie past N = 6: never walked
  post <- c(1L, 4L, 7L, 9L, 1L, 4L, 7L, 9L)
  out <- scan(post, c(1L, 4L, 5L, 8L), c(1L, 1L, 1L, 2L, 1L, 1L), rep(0.5, 6),
              NULL, c(2L, 6L), 2)
  expect_identical(out[1:3], list(pair_count = c(1L, 1L), pair_mass = c(0.5, 0.5),
                                  n_observed = 2L))
  # a unit whose cell lies outside 1..K is observed but adds to no cell
  out <- scan(post, c(1L, 4L, 5L, 8L), c(3L, 1L, 1L, 9L, 1L, 1L), rep(0.5, 6),
              NULL, c(2L, 6L), 2)
  expect_identical(out[1:3], list(pair_count = c(0L, 0L), pair_mass = c(0, 0),
                                  n_observed = 2L))
})

test_that("the pair scan accumulates each cell's chunk mass in extended precision", {
  # 1 + 2^-53 + 2^-53 in double is 1; in long double, 1 + 2^-52, as R's own
  # sum() accumulates it
  post <- c(1L, 2L, 3L, 1L, 2L, 3L)
  out <- scan(post, c(1L, 3L, 4L, 6L), c(1L, 1L, 1L), c(1, 2^-53, 2^-53), NULL,
              c(1L, 3L), 3)
  expect_identical(out$pair_mass, sum(c(1, 2^-53, 2^-53)))
  out <- scan(post, c(1L, 3L, 4L, 6L), c(1L, 1L, 1L), c(1, 2^-53, 2^-53), NULL,
              c(1L, 3L), 1)
  expect_identical(out$pair_mass, 1)
})

test_that("the pair scan runs its callback once per chunk and answers NULL when it fails", {
  panel <- sparse_panel(n_units = 30L)
  bounds <- c(panel$bounds[, 1], panel$bounds[, 2])
  calls <- 0L
  env <- environment()
  tick <- function() calls <<- calls + 1L
  out <- scan(panel$post_a_index, bounds, rep(1L, 30), rep(1, 30), NULL,
              c(1L, 30L), 7, tick, env)
  expect_identical(calls, 5L)
  expect_identical(out$chunks, 5)
  old <- options(warn = 2)
  on.exit(options(old))
  expect_null(scan(panel$post_a_index, bounds, rep(1L, 30), rep(1, 30), NULL,
                   c(1L, 30L), 7, function() stop("stop the scan"), env))
  expect_null(scan(panel$post_a_index, bounds, rep(1L, 30), rep(1, 30), NULL,
                   c(1L, 30L), 7, function() warning("a warning"), env))
  # not a function and an environment: interrupt checks instead
  expect_identical(scan(panel$post_a_index, bounds, rep(1L, 30), rep(1, 30), NULL,
                        c(1L, 30L), 7, "tick", env), out)
})

test_that("the pair scan answers NULL for every unusable argument", {
  post <- c(1L, 2L, 4L, 1L, 3L, 4L)
  base <- list(post, c(1L, 3L, 4L, 6L), c(1L, 2L, 1L, 2L), c(1, 1, 1, 1), NULL,
               c(2L, 4L), 2)
  edits <- list(
    "double postings" = list(1, as.double(post)),
    "classed cells" = list(3, factor(c("a", "b", "a", "b"))),
    "integer masses" = list(4, 1:4),
    "cells shorter than N" = list(3, 1:3),
    "masses shorter than N" = list(4, c(1, 1, 1)),
    "negative K" = list(6, c(-1L, 4L)),
    "NA N" = list(6, c(2L, NA)),
    "double sizes" = list(6, c(2, 4)),
    "sizes of length 3" = list(6, c(2L, 4L, 1L)),
    "chunk 0" = list(7, 0),
    "fractional chunk" = list(7, 1.5),
    "infinite chunk" = list(7, Inf),
    "NA chunk" = list(7, NA_real_),
    "character chunk" = list(7, "2"),
    "double remap" = list(5, c(1, 2)),
    "bounds of length 3" = list(2, c(1L, 3L, 4L)),
    "double bounds" = list(2, c(1, 3, 4, 6)),
    "s range reversed" = list(2, c(3L, 1L, 4L, 6L)),
    "t range past the postings" = list(2, c(1L, 3L, 4L, 7L)),
    "s range from 0" = list(2, c(0L, 3L, 4L, 6L)),
    "NA bound" = list(2, c(1L, NA, 4L, 6L)),
    "units out of order within a date" = list(1, c(2L, 1L, 4L, 1L, 3L, 4L)),
    "a repeated unit within a date" = list(1, c(1L, 2L, 4L, 1L, 4L, 4L)))
  expect_false(is.null(do.call(scan, base)))
  for (name in names(edits)) {
    args <- base
    args[edits[[name]][[1]]] <- list(edits[[name]][[2]])
    expect_null(do.call(scan, args), label = name)
  }
})

occupancy_diagnostic_names <- c(
  "n_distinct_histories", "max_history_multiplicity", "n_refinement_positions",
  "refinement_unit_visits", "n_postings", "n_rows", "n_slices", "max_slice_pairs",
  "n_history_pair_visits", "n_pairs_represented", "fill_buffer_cells",
  "peak_phase_entries", "actual_work_ops")

test_that("occupancy counts every row's date pairs per label, once per distinct history", {
  for (seed in 1:4) {
    f <- occupancy_fixture(seed = seed)
    got <- occupancy_call(f)
    want <- occupancy_reference(f)
    expect_identical(got[1:4], want[1:4])
    d <- got$diagnostics
    expect_identical(names(d), occupancy_diagnostic_names)
    expect_identical(d$n_distinct_histories, want$n_distinct_histories)
    expect_identical(d$n_rows, want$n_rows)
    expect_identical(d[c("max_history_multiplicity", "n_postings",
                         "n_history_pair_visits", "n_pairs_represented")],
                     lapply(want[c("max_history_multiplicity", "n_postings",
                                   "n_history_pair_visits", "n_pairs_represented")],
                            as.double))
    expect_identical(d$fill_buffer_cells, want$n_history_pair_visits)
    expect_identical(d$n_refinement_positions, want$n_refinement_positions)
    expect_identical(d$refinement_unit_visits, want$refinement_unit_visits)
    # one phase per (label, s) run under the default phase capacity
    expect_identical(d$n_slices, as.double(want$n_rows))
    expect_identical(d$max_slice_pairs, as.double(want$max_key_entries))
    expect_identical(sum(got$count), want$n_pairs_represented)
    W <- length(got$count)
    expect_identical(d$actual_work_ops,
                     2 * d$n_postings + 2 * length(f$row_unit) +
                       d$refinement_unit_visits + d$n_history_pair_visits +
                       d$n_rows + 2 * W)
    expect_identical(d$peak_phase_entries,
                     max(4 * d$n_distinct_histories + 11 * d$n_postings +
                           4 * d$fill_buffer_cells + 4 * f$n_cal + 14 * 1e6 + 256,
                         2 * max(f$hist_len[f$row_unit]) + 20 * length(f$row_unit) + 256,
                         9 * W + 256))
  }
})

test_that("long panels, far dates and negative or large labels give the same counts", {
  # past 4096 rows the sorts take their linear-time path; dates past 65535
  # and labels of either sign use every digit of the sort keys
  f <- occupancy_fixture(rows = 6000L, n_units = 400L, n_cal = 9L, seed = 11L)
  spread <- c(1L, 70000L, 70001L, 140000L, 200000L, 200001L, 262144L, 300000L, 399999L)
  f$hist_dates <- spread[f$hist_dates]
  f$n_cal <- 400000L
  f$row_label <- c(-70000L, -1L, 0L, 65536L, .Machine$integer.max)[f$row_label %% 5L + 1L]
  got <- occupancy_call(f)
  want <- occupancy_reference(f)
  expect_identical(got[1:4], want[1:4])
  expect_identical(got$diagnostics$n_distinct_histories, want$n_distinct_histories)
  expect_identical(got$diagnostics$n_refinement_positions, want$n_refinement_positions)
  expect_identical(got$diagnostics$refinement_unit_visits, want$refinement_unit_visits)
})

test_that("two rows with the history (2, 5, 7) give three pairs of count 2", {
  f <- list(row_unit = c(1L, 2L), hist_len = c(3L, 3L), hist_start = c(1L, 4L),
            row_label = c(4L, 4L), hist_dates = c(2L, 5L, 7L, 2L, 5L, 7L), n_cal = 8L)
  out <- occupancy_call(f)
  expect_identical(out[1:4], list(cohort_a_index = c(4L, 4L, 4L), s_index = c(2L, 2L, 5L),
                                  t_index = c(5L, 7L, 7L), count = c(2, 2, 2)))
  expect_identical(out$diagnostics$n_distinct_histories, 1L)
  expect_identical(out$diagnostics$max_history_multiplicity, 2)
  # refinement: rows of length 3 compared at positions 1, 2 and 3
  expect_identical(out$diagnostics$n_refinement_positions, 3)
  expect_identical(out$diagnostics$refinement_unit_visits, 6)
})

test_that("the phase capacity splits a run of slices into phases", {
  # label 1: histories (1, 2, 3) and (1, 3, 4); s = 1 holds two slices of
  # two entries each, s = 2 and s = 3 one slice of one entry
  f <- list(row_unit = c(1L, 2L), hist_len = c(3L, 3L), hist_start = c(1L, 4L),
            row_label = c(1L, 1L), hist_dates = c(1L, 2L, 3L, 1L, 3L, 4L), n_cal = 4L)
  four <- occupancy_call(f, occupancy_ctl(f, phase = 4))
  three <- occupancy_call(f, occupancy_ctl(f, phase = 3))
  expect_identical(four[1:4], three[1:4])
  expect_identical(four[1:4], occupancy_reference(f)[1:4])
  expect_identical(unlist(four$diagnostics[c("n_slices", "max_slice_pairs")]),
                   c(n_slices = 3, max_slice_pairs = 4))
  expect_identical(unlist(three$diagnostics[c("n_slices", "max_slice_pairs")]),
                   c(n_slices = 4, max_slice_pairs = 2))
  expect_null(occupancy_call(f, occupancy_ctl(f, phase = 1)))
})

test_that("occupancy refuses histories that are not increasing runs of calendar dates", {
  base <- list(row_unit = c(1L, 2L), hist_len = c(2L, 3L), hist_start = c(1L, 3L),
               row_label = c(1L, 1L), hist_dates = c(3L, 5L, 1L, 2L, 4L), n_cal = 5L)
  expect_identical(occupancy_call(base)[1:4], occupancy_reference(base)[1:4])
  edits <- list(
    "a history of length 1" = function(f) { f$hist_len[1] <- 1L; f },
    "a history longer than the calendar" = function(f) { f$n_cal <- 2L; f },
    "a history past hist_dates" = function(f) { f$hist_start[2] <- 4L; f },
    "a start of 0" = function(f) { f$hist_start[1] <- 0L; f },
    "an NA length" = function(f) { f$hist_len[1] <- NA_integer_; f },
    "a fractional length" = function(f) { f$hist_len <- c(2.5, 3); f },
    "a row unit past the histories" = function(f) { f$row_unit[2] <- 3L; f },
    "an NA row unit" = function(f) { f$row_unit[2] <- NA_integer_; f },
    "a date 0" = function(f) { f$hist_dates[3] <- 0L; f },
    "a date past the calendar" = function(f) { f$hist_dates[5] <- 6L; f },
    "an NA date" = function(f) { f$hist_dates[4] <- NA_integer_; f },
    "a repeated date" = function(f) { f$hist_dates[4] <- 1L; f },
    "a decreasing history" = function(f) { f$hist_dates[1:2] <- c(5L, 3L); f })
  for (name in names(edits)) {
    expect_null(occupancy_call(edits[[name]](base)), label = name)
  }
})

test_that("a decreasing history cannot leak counts into the next label", {
  # unit 1 (5, 3) for label 1 and unit 2 (3, 4) for label 2: without the
  # check the write at date 3 under (1, 5) would stay in the accumulator
  f <- list(row_unit = c(1L, 2L), hist_len = c(2L, 2L), hist_start = c(1L, 3L),
            row_label = c(1L, 2L), hist_dates = c(5L, 3L, 3L, 4L), n_cal = 5L)
  expect_null(occupancy_call(f))
  f$hist_dates[1:2] <- c(3L, 5L)
  expect_identical(occupancy_call(f)[1:4],
                   list(cohort_a_index = 1:2, s_index = c(3L, 3L),
                        t_index = 5:4, count = c(1, 1)))
})

test_that("occupancy refuses unusable controls, capacities and budgets", {
  f <- occupancy_fixture(rows = 20L, seed = 9L)
  ok <- occupancy_call(f)
  W <- length(ok$count)
  work <- 4 * ok$diagnostics$n_distinct_histories + 11 * ok$diagnostics$n_postings +
    4 * ok$diagnostics$fill_buffer_cells + 4 * f$n_cal + 14 * 50 + 256
  memory <- 2 * max(f$hist_len[f$row_unit]) + 20 * 20 + 256
  expect_false(is.null(occupancy_call(f, occupancy_ctl(f, phase = 50, work = work))))
  expect_false(is.null(occupancy_call(f, occupancy_ctl(f, memory = memory))))
  expect_false(is.null(occupancy_call(f, occupancy_ctl(f, output = W))))
  bad <- list(
    "work budget one short" = occupancy_ctl(f, phase = 50, work = work - 1),
    "memory budget one short" = occupancy_ctl(f, memory = memory - 1),
    "output capacity one short" = occupancy_ctl(f, output = W - 1),
    "infinite output capacity" = occupancy_ctl(f, output = Inf),
    "phase capacity below 1" = occupancy_ctl(f, phase = 0.5),
    "infinite phase capacity" = occupancy_ctl(f, phase = Inf),
    "NaN work budget" = occupancy_ctl(f, work = NaN),
    "row count disagreeing with the rows" = replace(occupancy_ctl(f), 1, list(19L)),
    "row count 0" = replace(occupancy_ctl(f), 1, list(0L)),
    "calendar of 1" = replace(occupancy_ctl(f), 2, list(1L)),
    "character calendar" = replace(occupancy_ctl(f), 2, list("7")),
    "control list of 7" = occupancy_ctl(f)[1:7],
    "control vector" = unlist(occupancy_ctl(f)[1:6]))
  for (name in names(bad)) expect_null(occupancy_call(f, bad[[name]]), label = name)
  expect_null(.Call(vask:::C_vask_occupancy_accumulate, as.double(f$row_unit),
                    f$hist_len, f$hist_start, f$row_label, f$hist_dates,
                    occupancy_ctl(f)))
  expect_null(.Call(vask:::C_vask_occupancy_accumulate, f$row_unit,
                    f$hist_len, f$hist_start[-1], f$row_label, f$hist_dates,
                    occupancy_ctl(f)))
})

test_that("occupancy runs its callback at each progress point and stops when it fails", {
  f <- occupancy_fixture(rows = 30L, seed = 6L)
  calls <- 0L
  out <- occupancy_call(f, occupancy_ctl(f, callback = function() calls <<- calls + 1L,
                                         env = environment()))
  expect_identical(out, occupancy_call(f))
  expect_identical(calls, as.integer(out$diagnostics$n_refinement_positions +
                                       out$diagnostics$n_rows))
  old <- options(warn = 2)
  on.exit(options(old))
  expect_null(occupancy_call(f, occupancy_ctl(f, callback = function() warning("w"),
                                              env = environment())))
})

catalog_call <- function(fx) {
  .Call(vask:::C_vask_catalog_row_mappings, fx$catalog, fx$controls, fx$requests)
}

test_that("catalog row mappings agree with the mappings found through match", {
  for (seed in 1:3) {
    fx <- catalog_fixture(seed = seed)
    expect_identical(catalog_call(fx), catalog_reference(fx))
  }
})

test_that("catalog row mappings refuse unsupported requests and out-of-range control sets", {
  fx <- catalog_fixture(requests = 4L, seed = 7L)
  n_controls <- length(fx$controls[[1]])
  n_cells <- length(fx$catalog[[5]])
  key1 <- which(fx$catalog[[1]] == fx$requests[[2]][1] &
                  fx$catalog[[2]] == fx$requests[[3]][1])
  block1 <- fx$catalog[[3]][key1]:fx$catalog[[4]][key1]
  target1 <- block1[1]
  cohort_outside <- setdiff(1:20, fx$catalog[[5]][block1])[1]
  edits <- list(
    "control set index 0" = function(x) { x$requests[[4]][1] <- 0L; x },
    "control set index past the sets" = function(x) { x$requests[[4]][1] <- 5L; x },
    "NA control set index" = function(x) { x$requests[[4]][1] <- NA_integer_; x },
    "control start 0" = function(x) { x$controls[[2]][1] <- 0L; x },
    "control start past the cohorts" = function(x) {
      x$controls[[2]][1] <- n_controls + 2L; x$controls[[3]][1] <- 1L; x },
    "control stretch past the cohorts" = function(x) {
      x$controls[[2]][1] <- n_controls; x$controls[[3]][1] <- 2L; x },
    "control length beyond the integer range" = function(x) {
      x$controls[[2]][1] <- 2L; x$controls[[3]][1] <- .Machine$integer.max; x },
    "negative control length" = function(x) { x$controls[[3]][1] <- -1L; x },
    "NA control start" = function(x) { x$controls[[2]][1] <- NA_integer_; x },
    "pair absent from the catalog" = function(x) { x$requests[[3]][1] <- 99L; x },
    "block reversed" = function(x) { x$catalog[[3]][key1] <- x$catalog[[4]][key1] + 1L; x },
    "block past the cells" = function(x) { x$catalog[[4]][key1] <- n_cells + 1L; x },
    "block from 0" = function(x) { x$catalog[[3]][key1] <- 0L; x },
    "target cohort absent" = function(x) { x$requests[[1]][1] <- cohort_outside; x },
    "target count below 1" = function(x) { x$catalog[[6]][target1] <- 0.5; x },
    "NaN target count" = function(x) { x$catalog[[6]][target1] <- NaN; x },
    "control cohort absent" = function(x) {
      x$controls[[1]] <- c(cohort_outside, x$controls[[1]])
      x$controls[[2]] <- x$controls[[2]] + 1L
      x$controls[[2]][1] <- 1L
      x$controls[[3]][1] <- 1L
      x },
    "a cohort count past 2^53 - 1" = function(x) { x$catalog[[6]][block1[2]] <- 2^53; x },
    "NaN count in the block" = function(x) { x$catalog[[6]][block1[5]] <- NaN; x },
    "double keys" = function(x) { x$catalog[[1]] <- as.double(x$catalog[[1]]); x },
    "cell ids shorter than the cells" = function(x) { x$catalog[[7]] <- x$catalog[[7]][-1]; x },
    "block ends shorter than the keys" = function(x) { x$catalog[[4]] <- x$catalog[[4]][-1]; x },
    "catalog of 6" = function(x) { x$catalog <- x$catalog[1:6]; x },
    "control lengths shorter than the starts" = function(x) {
      x$controls[[3]] <- x$controls[[3]][-1]; x },
    "request columns of unequal length" = function(x) {
      x$requests[[2]] <- x$requests[[2]][-1]; x },
    "requests of 3" = function(x) { x$requests <- x$requests[1:3]; x })
  expect_identical(catalog_call(fx), catalog_reference(fx))
  for (name in names(edits)) expect_null(catalog_call(edits[[name]](fx)), label = name)
})

test_that("an empty control set and an empty request list are answered", {
  fx <- catalog_fixture(requests = 3L, seed = 8L)
  fx$controls[[3]][2] <- 0L
  expect_identical(catalog_call(fx), catalog_reference(fx))
  fx$controls[[2]][2] <- length(fx$controls[[1]]) + 1L
  expect_identical(catalog_call(fx)$n_supported_controls[2], 0L)
  fx$requests <- lapply(fx$requests, function(x) x[0])
  expect_identical(lengths(catalog_call(fx), use.names = FALSE), rep(0L, 6))
})

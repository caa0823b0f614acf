test_that("each block's fit is the selection routine's fit of that block on the same panel", {
  f <- sel_fixture()
  cells <- lapply(1:3, sel_pair_cell)
  blocks <- list(list(cell_ids = c(3L, 1L)), list(cell_ids = 2), list(cell_ids = 1:3))
  description <- list(has_intercept = TRUE, slope_cols = 2L)
  for (flag in c(0, 1)) {
    control <- c(0, flag, 1e-12, 50)
    r <- aug_fits(f, cells, blocks, description, control)
    expect_length(r, 3L)
    expect_identical(lengths(r), c(11L, 7L, 11L))
    for (b in seq_along(blocks)) {
      expect_identical(r[[b]], aug_fit_reference(f, cells, blocks[[b]]$cell_ids,
                                                 description, control))
    }
  }
  # The state with its own cohort_index and rho gives the same fits.
  expect_identical(aug_fits(f, cells, blocks, description, c(0, 1, 1e-12, 50),
                            state = f$state),
                   aug_fits(f, cells, blocks, description, c(0, 1, 1e-12, 50)))
})

test_that("a period block reads date membership with the singleton units", {
  f <- sel_fixture()
  cells <- lapply(1:3, function(c) list(cohort = c, date_spec = list(calendar_index = 4L)))
  description <- list(has_intercept = TRUE, slope_cols = 2L)
  control <- c(1, 0, 1e-12, 50)
  r <- aug_fits(f, cells, list(list(cell_ids = 1:3)), description, control)
  expect_identical(r[[1]], aug_fit_reference(f, cells, 1:3, description, control))
  st <- f$state
  rows <- which(st$U)
  cell <- factor(st$cohort_index[rows])
  X <- cbind(model.matrix(~ 0 + cell), st$Z[rows, 2])
  g <- sel_glm(X, as.double(f$seen[f$row_unit[rows], 4]), st$w[rows])
  expect_equal(c(r[[1]][[1]], r[[1]][[2]]), unname(coef(g)), tolerance = 1e-8)
  # Without the singleton tables a singleton row is never observed: the fit
  # then differs from the one that sees them.
  f1 <- f
  f1$owner$n_singleton_units <- NULL
  expect_false(identical(aug_fits(f1, cells, list(list(cell_ids = 1:3)), description,
                                  control), r))
})

test_that("block fits equal glm with per-cell intercepts and shared slopes", {
  f <- sel_fixture()
  st <- f$state
  tr <- sel_truth(f, 1L, 4L)
  cells <- lapply(1:3, function(c) sel_pair_cell(c, 1L, 4L))
  r <- aug_fits(f, cells, list(list(cell_ids = c(2L, 3L)), list(cell_ids = 1L)),
                list(has_intercept = TRUE, slope_cols = 2L), c(0, 0, 1e-12, 50))
  rows <- which(st$U & st$cohort_index %in% 2:3)
  cell <- factor(st$cohort_index[rows], levels = 2:3)
  X <- cbind(model.matrix(~ 0 + cell), st$Z[rows, 2])
  g <- sel_glm(X, as.double(tr$present[rows]), st$w[rows])
  expect_equal(c(r[[1]][[1]], r[[1]][[2]]), unname(coef(g)), tolerance = 1e-8)
  rows1 <- which(st$U & st$cohort_index == 1)
  g1 <- sel_glm(st$Z[rows1, ], as.double(tr$present[rows1]), st$w[rows1])
  expect_equal(r[[2]][[1]], unname(coef(g1)), tolerance = 1e-8)
  # Slopes without intercepts: one logit on the slope column alone.
  r0 <- aug_fits(f, cells, list(list(cell_ids = c(2L, 3L))),
                 list(has_intercept = FALSE, slope_cols = 1:2), c(0, 0, 1e-12, 50))
  g0 <- sel_glm(st$Z[rows, ], as.double(tr$present[rows]), st$w[rows])
  expect_length(r0[[1]][[1]], 0L)
  expect_equal(r0[[1]][[2]], unname(coef(g0)), tolerance = 1e-8)
})

test_that("unusable controls, blocks, columns and separated data return NULL", {
  f <- sel_fixture()
  st <- f$state
  tr <- sel_truth(f, 2L, 4L)
  sep <- aug_fit_state(f)
  sep$Z[, 2] <- ifelse(tr$present, 1, 0)  # positive exactly where observed
  wide <- aug_fit_state(f)
  wide$Z <- cbind(st$Z, matrix(rnorm(length(st$w) * 127), length(st$w)))
  cells <- lapply(1:3, sel_pair_cell)
  good <- list(cells = cells, blocks = list(list(cell_ids = 1:3), list(cell_ids = 2L)),
               description = list(has_intercept = TRUE, slope_cols = 2L),
               control = c(0, 0, 1e-10, 50), state = aug_fit_state(f))
  expect_length(do.call(aug_fits, c(list(f), good)), 2L)
  edit <- function(...) {
    changed <- good
    changed[names(list(...))] <- list(...)
    changed
  }
  cases <- list(
    control_short = edit(control = c(0, 0, 1e-10)),
    control_list = edit(control = list(0, 0, 1e-10, 50)),
    control_integer = edit(control = c(0L, 0L, 1L, 50L)),
    single_nan = edit(control = c(NaN, 0, 1e-10, 50)),
    flag_fraction = edit(control = c(0, 0.5, 1e-10, 50)),
    flag_inf = edit(control = c(0, Inf, 1e-10, 50)),
    tol_zero = edit(control = c(0, 0, 0, 50)),
    tol_nan = edit(control = c(0, 0, NaN, 50)),
    tol_inf = edit(control = c(0, 0, Inf, 50)),
    max_iter_zero = edit(control = c(0, 0, 1e-10, 0)),
    max_iter_huge = edit(control = c(0, 0, 1e-10, 2^31)),
    max_iter_fraction = edit(control = c(0, 0, 1e-10, 2.5)),
    one_iteration = edit(control = c(0, 0, 1e-14, 1)),
    cell_id_zero = edit(blocks = list(list(cell_ids = c(0L, 1L)))),
    cell_id_beyond = edit(blocks = list(list(cell_ids = c(1L, 4L)))),
    cell_id_single_beyond = edit(blocks = list(list(cell_ids = 4L))),
    cell_id_na = edit(blocks = list(list(cell_ids = c(1L, NA)))),
    cell_id_fraction = edit(blocks = list(list(cell_ids = c(1, 2.5)))),
    cell_ids_empty = edit(blocks = list(list(cell_ids = integer(0)))),
    cell_ids_missing = edit(blocks = list(list(cells = 1:2))),
    block_not_list = edit(blocks = list(1:3)),
    blocks_not_list = edit(blocks = 1:3),
    slope_beyond_Z = edit(description = list(has_intercept = TRUE, slope_cols = 3L)),
    slope_double = edit(description = list(has_intercept = TRUE, slope_cols = 2)),
    no_columns = edit(description = list(has_intercept = FALSE, slope_cols = integer(0))),
    slopes_129 = edit(description = list(has_intercept = TRUE, slope_cols = rep(2L, 129))),
    Z_129_columns = edit(state = wide),
    separation = edit(state = sep),
    duplicated_slope = edit(description = list(has_intercept = TRUE, slope_cols = c(2L, 2L))),
    one_sided_cell = edit(cells = list(sel_pair_cell(1L, 1L, 99L), sel_pair_cell(2L)),
                          blocks = list(list(cell_ids = 1:2)))
  )
  for (case in names(cases)) {
    expect_null(do.call(aug_fits, c(list(f), cases[[case]])), label = case)
  }
  # A late block's failure refuses the whole call.
  expect_null(do.call(aug_fits, c(list(f), edit(blocks = list(list(cell_ids = 1:3),
                                                          list(cell_ids = 4L))))))
  # 128 slope columns of a 128-column Z are within the limit (and then fail
  # only numerically, on the duplicated column).
  wide$Z <- wide$Z[, 1:128]
  expect_null(do.call(aug_fits, c(list(f), edit(state = wide,
                                                description = list(has_intercept = TRUE,
                                                                   slope_cols = 2:128)))))
  expect_length(do.call(aug_fits, c(list(f), edit(state = wide,
                                                 blocks = list(list(cell_ids = 1:3))))), 1L)
})

test_that("the block fits never raise and leave their arguments unchanged", {
  f <- sel_fixture()
  args <- list(state = aug_fit_state(f), data = f$owner,
               cells = lapply(1:3, sel_pair_cell),
               blocks = list(list(cell_ids = 1:3), list(cell_ids = 2L)),
               description = list(has_intercept = TRUE, slope_cols = 2L),
               control = c(0, 1, 1e-10, 50))
  expect_identical(sel_hostile_sweep("C_vask_ia_fit_sel_blocks", args), character(0))
  expect_identical(aug_element_sweep("C_vask_ia_fit_sel_blocks", args, c("state", "data")),
                   character(0))
})

# ---- replay records ------------------------------------------------------
test_that("replay records equal an independent computation, cell by cell", {
  p <- aug_replay_panel()
  spec <- aug_replay_spec(p)
  r <- aug_replay(p, spec, cids = c(3L, 1L, 2L, 1L))
  expect_named(r, c("records", "rank", "batches"))
  expect_length(r$records, 4L)
  for (k in 1:4) {
    cid <- c(3L, 1L, 2L, 1L)[k]
    rec <- r$records[[k]]
    expect_named(rec, c("rows", "d", "m", "q", "score", "ytilde", "Z", "X", "cohort"))
    ref <- aug_replay_reference(p, spec, cid)
    expect_identical(rec$rows, ref$rows)
    expect_identical(rec$cohort, ref$cohort)
    expect_identical(rec$Z, ref$Z)
    expect_identical(rec$X, ref$X)
    for (name in c("d", "m", "q", "score", "ytilde"))
      expect_equal(rec[[name]], ref[[name]], tolerance = 1e-13, label = paste(cid, name))
  }
  # Cell 3 has no selection model; the others have U FALSE units at q = 1.
  expect_true(all(r$records[[1]]$q == 1) && all(r$records[[1]]$score == 0))
  out <- r$records[[2]]$rows %in% which(!p$core$U)
  expect_true(any(out))
  expect_true(all(r$records[[2]]$q[out] == 1))
  expect_true(all(r$records[[2]]$q[!out] < 1))
  # Explicit columns; no F columns give rows x 0.
  e <- aug_replay(p, spec, cids = 2L, z_cols = c(3L, 1L), f_cols = integer(0))
  ref <- aug_replay_reference(p, spec, 2L, z_cols = c(3, 1), f_cols = integer(0))
  expect_identical(e$records[[1]]$Z, ref$Z)
  expect_identical(dim(e$records[[1]]$X), c(length(ref$rows), 0L))
  # q_of_cell 0 and NA both mean no model.
  spec0 <- spec
  spec0$q_of_cell <- c(1, 2, 0)
  expect_identical(aug_replay(p, spec0), r <- aug_replay(p, spec))
  # Without a backend, no cell may name a model and Z needs explicit columns.
  bare <- spec[c("cells", "groups")]
  b <- aug_replay(p, bare, cids = 1:2, z_cols = 2:3)
  expect_true(all(b$records[[1]]$q == 1))
  expect_equal(b$records[[1]]$ytilde, b$records[[1]]$d, tolerance = 1e-14)
  expect_identical(dim(aug_replay(p, bare, cids = 1L)$records[[1]]$Z),
                   c(length(r$records[[1]]$rows), 0L))
})

test_that("the rank is the column rank of each record's Z, 0 without rows", {
  p <- aug_replay_panel()
  spec <- aug_replay_spec(p)
  r <- aug_replay(p, spec, z_cols = c(2L, 3L, 2L, 1L))
  expect_identical(r$rank, sapply(r$records, function(x) qr(x$Z)$rank))
  expect_identical(r$rank, rep(3L, 3))
  p2 <- p
  p2$core$Z[, 3] <- 2 * p2$core$Z[, 2] - p2$core$Z[, 1]
  expect_identical(aug_replay(p2, spec, z_cols = 1:3)$rank, rep(2L, 3))
  # A date without postings: no unit is at both dates.
  p3 <- p
  p3$data$postings$date_count[2] <- 0L
  e <- aug_replay(p3, spec, cids = 1:2)
  expect_identical(e$rank, c(0L, 0L))
  expect_identical(e$records[[1]]$rows, integer(0))
  expect_identical(dim(e$records[[1]]$Z), c(0L, 2L))
  expect_identical(e$batches, c(1L, 1L))
})

test_that("batches follow chunk_rows and never change the records", {
  p <- aug_replay_panel()
  spec <- aug_replay_spec(p)
  whole <- aug_replay(p, spec)
  sizes <- tabulate(p$cohort, 3)
  for (chunk in c(-3L, 0L, 1L, 7L, 20L, 100L)) {
    r <- aug_replay(p, spec, chunk_rows = chunk)
    expect_identical(r$records, whole$records)
    expect_identical(r$rank, whole$rank)
    expect_identical(r$batches, if (chunk < 1) rep(1L, 3) else
                     as.integer(ceiling(sizes / min(chunk, max(sizes)))))
  }
  expect_identical(aug_replay(p, spec, chunk_rows = 7.9)$batches, rep(3L, 3))
})

test_that("unusable ids, columns, records and values return NULL", {
  p <- aug_replay_panel()
  spec <- aug_replay_spec(p)
  call <- function(spec = aug_replay_spec(p), core = p$core, data = p$data, F = p$F,
                   cids = 1:3, z_cols = integer(0), f_cols = 2:3, chunk_rows = 0L)
    native("C_vask_ia_cell_replay_build", spec, core, data, F, cids, z_cols,
           f_cols, chunk_rows)
  expect_false(is.null(call()))
  changed <- function(x, change) { change(x) }
  F_nan <- p$F; F_nan[p$core$cohort_order[1], 2] <- NaN
  Z_inf <- p$core; Z_inf$Z[which(p$present[, 2] & p$present[, 3])[1], 2] <- Inf
  no_Z <- p$core; no_Z$Z <- NULL
  core_N <- p$core; core_N$N <- 61L
  core_cohorts <- p$core; core_cohorts$cohorts <- 1:4
  no_cohorts <- p$core; no_cohorts$cohorts <- NULL
  bad_obs <- p$data; bad_obs$postings$post_obs_index[3] <- 10^6L
  bad_y <- p$data; bad_y$observations$y[] <- NaN
  short_times <- p$data; short_times$all_times <- 2001
  spec_with <- function(change) { s <- spec; change(s) }
  cases <- list(
    cid_zero = list(cids = 0L), cid_beyond = list(cids = 4L),
    cid_na = list(cids = c(1L, NA)), cid_fraction = list(cids = 1.5),
    cid_text = list(cids = "1"), cids_null = list(cids = NULL),
    z_beyond = list(z_cols = 4L), z_zero = list(z_cols = 0L),
    f_beyond = list(f_cols = 5L), f_na = list(f_cols = NA_integer_),
    chunk_nan = list(chunk_rows = NaN), chunk_text = list(chunk_rows = "a"),
    F_rows = list(F = p$F[-1, ]), F_integer = list(F = matrix(1L, 60, 4)),
    F_nan = list(F = F_nan), Z_inf = list(core = Z_inf),
    no_Z = list(core = no_Z, z_cols = 1L), core_N = list(core = core_N),
    core_cohorts = list(core = core_cohorts), no_cohorts = list(core = no_cohorts),
    obs_index = list(data = bad_obs), y_nan = list(data = bad_y),
    times_short = list(data = short_times),
    spec_not_list = list(spec = 1:3),
    no_cells = list(spec = spec_with(function(s) { s$cells <- NULL; s })),
    group_beyond = list(spec = spec_with(function(s) { s$cells[[1]]$group_id <- 3L; s })),
    group_p = list(spec = spec_with(function(s) { s$groups[[1]]$p <- 3L; s })),
    kept_beyond = list(spec = spec_with(function(s) { s$groups[[1]]$kept_cols_F <- c(2L, 9L); s })),
    L_missing = list(spec = spec_with(function(s) { s$cells[[1]]$L <- NULL; s })),
    alpha_nan = list(spec = spec_with(function(s) { s$cells[[1]]$alpha <- NaN; s })),
    cohort_beyond = list(spec = spec_with(function(s) { s$cells[[1]]$cohort_index <- 4L; s })),
    date_beyond = list(spec = spec_with(function(s) { s$cells[[1]]$pair$t_calendar_index <- 5L; s })),
    q_cell_beyond = list(spec = spec_with(function(s) { s$q_of_cell <- c(9L, 2L, NA); s })),
    q_negative = list(spec = spec_with(function(s) { s$q_of_cell <- c(-1L, 2L, NA); s })),
    backend_bad = list(spec = spec_with(function(s) { s$selection_backend$selection_model <- NULL; s })),
    beta_short = list(spec = spec_with(function(s) { s$selection_backend$blocks[[1]]$beta <- 1; s })),
    model_without_backend = list(spec = spec_with(function(s) { s$selection_backend <- NULL; s }))
  )
  for (case in names(cases)) {
    expect_null(do.call(call, cases[[case]]), label = case)
  }
})

test_that("the replay build never raises and leaves its arguments unchanged", {
  p <- aug_replay_panel(N = 24)
  spec <- aug_replay_spec(p)
  args <- list(spec = spec, core = p$core, data = p$data, F = p$F, cids = 1:3,
               z_cols = integer(0), f_cols = 2:3, chunk_rows = 5L)
  expect_false(is.null(do.call(native, c(list("C_vask_ia_cell_replay_build"), unname(args)))))
  expect_identical(sel_hostile_sweep("C_vask_ia_cell_replay_build", args), character(0))
  expect_identical(aug_element_sweep("C_vask_ia_cell_replay_build", args,
                                     c("spec", "core", "data")), character(0))
})

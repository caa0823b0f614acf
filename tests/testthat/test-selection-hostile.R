sel_valid_chunk_calls <- function() {
  f <- sel_fixture(n_units = 90L)
  base <- sel_run_blocks(f)
  up_map <- sel_up_map(base$backend)
  ups <- sel_upstream_ids(base$backend, base$spec$cohorts)
  bundle <- list(selection_backend = base$backend, up_map = up_map,
                 treatment_specs = list(base$spec),
                 treatments = list(sel_treatment_record(base$tf, ups)),
                 links = list(list(model = 1L)))
  list(
    f = f, base = base, bundle = bundle, up_map = up_map,
    calls = list(
      C_vask_sel_trt_fit = list(mode = 2L, panel = base$panel, spec = base$spec,
                                source = base$backend, channels = NULL, recipe = NULL,
                                or_record = NULL, design = list(Z_a = f$Z_a),
                                control = c(1e-12, 50)),
      C_vask_sel_support_collect = list(mode = 2L, panel = base$panel,
                                        support = list(cohort = 3L, pair = base$spec$pair,
                                                       selection_id = 3L),
                                        source = base$backend, channels = NULL,
                                        chunk = 32L, recipe = NULL,
                                        design = list(Z_a = f$Z_a, slope_idx = 2L)),
      C_vask_sel_upstream_chunk = list(spec = base$backend, up_map = up_map,
                                       panel = base$panel, recipe = NULL, rows = 1:30,
                                       coords = 1:7, active = NULL),
      C_vask_sel_if_chunk = list(mode = 2L, bundle = bundle, panel = base$panel,
                                 X = f$Z_a, recipe = NULL, rows = 1:30, link_cols = 1L,
                                 ids = list(uids = 1:7, tids = 1L), extra = NULL)
    )
  )
}

test_that("the treatment, support and influence routines never raise and modify nothing", {
  v <- sel_valid_chunk_calls()
  for (routine in names(v$calls)) {
    expect_false(is.null(do.call(native, c(list(routine), unname(v$calls[[routine]])))),
                 label = routine)
    expect_identical(sel_hostile_sweep(routine, v$calls[[routine]]), character(0))
  }
})

test_that("influence chunks refuse unusable modes, rows, links, ids and records", {
  v <- sel_valid_chunk_calls()
  args <- v$calls$C_vask_sel_if_chunk
  call <- function(...) {
    a <- args
    changes <- list(...)
    a[names(changes)] <- changes
    do.call(native, c("C_vask_sel_if_chunk", unname(a)))
  }
  expect_false(is.null(call()))
  b <- v$bundle
  edit_fit <- function(field, value) {
    b$treatments[[1]][[field]] <- value
    b
  }
  refused <- list(
    mode_nan = list(mode = NaN), mode_fraction = list(mode = 2.5), mode_seven = list(mode = 7L),
    pooled_slope_mode = list(mode = 4L), shared_slope_mode = list(mode = 5L),
    row_outside = list(rows = c(1L, 91L)), row_fraction = list(rows = 1.5),
    empty_rows = list(rows = integer(0)), classed_rows = list(rows = factor(1)),
    link_outside = list(link_cols = 2L), link_zero = list(link_cols = 0L),
    model_not_computed = list(bundle = replace(b, "links", list(list(list(model = 2L))))),
    uid_outside = list(ids = list(uids = 1:8, tids = 1L)),
    tid_outside = list(ids = list(uids = 1:7, tids = 2L)),
    upstream_id_not_requested = list(ids = list(uids = 1:6, tids = 1L)),
    cross_short = list(bundle = edit_fit("cross", b$treatments[[1]]$cross[, -1])),
    coefficients_nan = list(bundle = edit_fit("coefficients", c(NaN, 0, 0))),
    means_short = list(bundle = edit_fit("means", 1:3 + 0)),
    no_backend = list(bundle = b[names(b) != "selection_backend"]),
    no_design = list(X = NULL)
  )
  for (case in names(refused)) expect_null(do.call(call, refused[[case]]), label = case)
  # Stored-IF mode: rows with stored values must be state rows, sizes agree.
  tf <- v$base$tf
  ups <- b$treatments[[1]]$upstream_ids
  stored <- list(obs_rows = tf[[9]], psi_obs = tf[[11]], n_risk = length(tf[[9]]),
                 b = sel_loadings(tf), upstream_ids = ups)
  run6 <- function(rec) {
    b6 <- b
    b6$treatments <- list(rec)
    native("C_vask_sel_if_chunk", 6L, b6, v$base$panel, NULL, NULL, 1:30, 1L,
           list(uids = 1:7, tids = 1L), NULL)
  }
  expect_false(is.null(run6(stored)))
  bad6 <- list(
    obs_row_outside = modifyList(stored, list(obs_rows = replace(tf[[9]], 1, 91L))),
    n_risk_past_rows = modifyList(stored, list(n_risk = length(tf[[9]]) + 1L)),
    n_risk_zero = modifyList(stored, list(n_risk = 0L)),
    loadings_short = modifyList(stored, list(b = stored$b[-1])),
    loading_unknown_id = modifyList(stored, list(upstream_ids = replace(ups, 1, 99L)))
  )
  for (case in names(bad6)) expect_null(run6(bad6[[case]]), label = case)
})

test_that("upstream chunks refuse unusable maps, active records and coordinates", {
  v <- sel_valid_chunk_calls()
  args <- v$calls$C_vask_sel_upstream_chunk
  call <- function(...) {
    a <- args
    changes <- list(...)
    a[names(changes)] <- changes
    do.call(native, c("C_vask_sel_upstream_chunk", unname(a)))
  }
  m <- v$up_map
  spec <- v$base$backend
  refused <- list(
    cohort_of_rate_outside = list(up_map = modifyList(m, list(cohorts_a = c(1L, 2L, 9L)))),
    negative_D = list(up_map = modifyList(m, list(D = -1L))),
    coordinate_na = list(coords = c(1L, NA)),
    active_block_outside = list(active = list(active_blocks = 2L, keep = list(1L),
                                              destination = list(1L))),
    keep_past_block = list(active = list(active_blocks = 1L, keep = list(9L),
                                         destination = list(1L))),
    destination_past_coords = list(active = list(active_blocks = 1L, keep = list(1L),
                                                 destination = list(8L))),
    pivot_outside = list(spec = {s <- spec; s$blocks[[1]]$slope_fit$pivot <- 2L; s}),
    z_bar_short = list(spec = {s <- spec; s$blocks[[1]]$z_bar <- s$blocks[[1]]$z_bar[1:2, , drop = FALSE]; s}),
    slope_col_outside = list(spec = {s <- spec; s$design_spec$slope_cols <- 3L; s})
  )
  for (case in names(refused)) expect_null(do.call(call, refused[[case]]), label = case)
})

test_that("the doubly robust influence mode never raises and modifies nothing", {
  f <- sel_fixture(n_units = 90L)
  run <- sel_run_dr(f)
  args <- list(mode = 3L, bundle = sel_dr_bundle(run), panel = run$panel, X = f$Z_a,
               recipe = NULL, rows = 1:40, link_cols = 1L,
               ids = list(sids = 1:2, tids = 1L, gids = 1L, uids = 1:7), extra = NULL)
  expect_false(is.null(do.call(native, c("C_vask_sel_if_chunk", unname(args)))))
  expect_identical(sel_hostile_sweep("C_vask_sel_if_chunk", args), character(0))
})

# Every argument of a valid call replaced by each odd value: a C_gmm_
# routine returns or raises a classed refusal, a C_vask_ routine never
# raises, and no argument is modified.
hostile_sweep_unchanged <- function(routine, args) {
  bad <- character(0)
  pool <- hostile_values()
  for (name in names(args)) {
    for (label in names(pool)) {
      call_args <- args
      call_args[name] <- list(pool[[label]])
      before <- lapply(call_args, function(x) {
        if (is.environment(x)) as.list(x, all.names = TRUE) else x
      })
      outcome <- tryCatch({
        do.call(native, c(list(routine), unname(call_args)))
        "returned"
      }, vask_gmm_refusal = function(c) {
        if (startsWith(routine, "C_vask_")) "raised" else "refused"
      }, error = function(c) paste("unclassed error:", conditionMessage(c)))
      after <- lapply(call_args, function(x) {
        if (is.environment(x)) as.list(x, all.names = TRUE) else x
      })
      if (!outcome %in% c("returned", "refused"))
        bad <- c(bad, paste(routine, name, label, outcome))
      if (!identical(before, after))
        bad <- c(bad, paste(routine, name, label, "modified an argument"))
    }
  }
  bad
}

test_that("reconstruction and pair routines survive hostile arguments", {
  p <- pair_panel()
  f <- coarse_setup()
  x <- coarse_inputs(f)
  op <- pair_create(p)
  coarse <- coarse_create(f)
  calls <- list(
    C_gmm_pair_operation_create = list(
      rows = plain(1:11), units = p$row_units, a = p$post_a_index,
      o = p$post_obs_index, s = p$date_start, e = p$date_end,
      n = p$date_count, kept = 1, bound = 1e6),
    C_gmm_pair_operation_query = list(
      op = op, rows = plain(1:5), pair = c(1L, 2L), read = TRUE,
      bound = 1e6, action = 0L),
    C_gmm_reconstruction_score_pullback = list(
      view = f$view, state = f$state, adjoint = f$adjoint, cells = plain(1:5),
      alt = NULL, bound = 1e6),
    C_gmm_reconstruction_zero_run = list(
      templates = recon_templates(f), groups = f$state$groups,
      cells = f$state$cells, excluded = integer(0), N = 100L, start = 1L),
    C_gmm_reconstruction_coarse_create = list(
      view = f$view, state = f$state, alt = NULL, owner = f$owner,
      bound = 1e6),
    C_gmm_reconstruction_coarse_pullback = list(
      op = coarse, view = f$view, state = f$state, r = x$r, s = x$s,
      excluded = integer(0), cells = plain(1:5),
      templates = vector("list", 3))
  )
  for (routine in names(calls)) {
    expect_identical(hostile_sweep_unchanged(routine, calls[[routine]]),
                     character(0))
  }
})

test_that("custom and legacy IPW routines survive hostile arguments", {
  cp <- custom_panel()
  n <- length(custom_collect_reference(cp)$risk_a_idx)
  L <- legacy_fixture()
  calls <- list(
    C_vask_custom_ipw_collect = list(
      a = cp$post_a_index, o = cp$post_obs_index, bounds = cp$bounds,
      cohorts = cp$cohorts, w = cp$weights, design = cp$design, y = cp$y,
      groups = cp$groups, control = c(10L, n, 3L, 2L)),
    C_vask_custom_ipw_if_chunk = list(
      chunk = c(5L, 7L), h = c(1, 2, 3), cohorts = c(1L, 2L, 1L),
      groups = matrix(1L, 2, 1), units = list(c(5L, 6L)),
      values = list(c(1, 2)), coefs = list(c(1, 1, 0.5)), scales = 1),
    C_gmm_legacy_ipw_chunk = list(
      bundle = L$bundle, design = L$design, fits = L$fits,
      chunk = plain(1:12), trt = 1L, sel = plain(1:2), pair = L$pair,
      functions = L$functions, budget = 1e9)
  )
  for (routine in names(calls)) {
    expect_identical(hostile_sweep_unchanged(routine, calls[[routine]]),
                     character(0))
  }
})

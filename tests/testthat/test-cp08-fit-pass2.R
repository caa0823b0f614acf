fit2_setup <- function(p = cp08_fixture(), cols = 2:3, beta = c(0.2, -0.4),
                       ystar = NULL, chunk_rows = 3L, budget = NULL) {
  ctrl <- c(p$cohort_first[3], p$cohort_last[3])
  if (is.null(ystar)) {
    ystar <- if (length(cols)) c(0.5, -1, 0.25, 2)[seq_len(diff(ctrl) + 1)] else numeric(0)
  }
  blk <- matrix(c(2L, 4L, 1L, 5L, 3L, 3L), nrow = 2)
  blk_par <- cbind(c(0.5, 2, 0.3, 0.1), c(1, 1, -0.1, 0.2), c(-1, 0.5, 0, 0))
  list(
    panel = p, ctrl = ctrl, blk = blk, blk_par = blk_par, cols = cols,
    beta = beta, ystar = ystar,
    args = list(y = p$y, date_start = p$date_start,
                post_a_index = p$post_a_index,
                post_obs_index = p$post_obs_index,
                cohort_order = p$cohort_order, a_index = p$a_index, w = p$w,
                Z_a = p$Z_a, blk = blk, blk_par = blk_par,
                cols = as.integer(cols), beta = beta, ystar = ystar,
                ctl = as.integer(c(ctrl, chunk_rows)),
                max_matrix_entries = budget)
  )
}
fit2 <- function(setup) cp08_call("C_gmm_cp08_fit_pass2", setup$args)
fit2_ref <- function(s) {
  cp08_ref_fit_pass2(s$panel, s$blk, s$blk_par, s$cols, s$beta, s$ystar,
                     s$ctrl)
}

test_that("fit pass 2 residual moments and slope scores match the data frame", {
  s <- fit2_setup()
  r <- fit2(s)
  ref <- fit2_ref(s)
  expect_named(r, c("status", "moments", "g_slope", "counts"))
  expect_identical(r$status, integer(4))
  expect_equal(r$moments, ref$moments, tolerance = 1e-14)
  expect_equal(r$g_slope, ref$g_slope, tolerance = 1e-14)
  # three blocks of four control rows in chunks of three
  expect_identical(r$counts, c(24, 24, 6))
})

test_that("fit pass 2 without slope columns accepts an empty or full ystar", {
  for (ystar in list(numeric(0), c(9, 9, 9, 9))) {
    s <- fit2_setup(cols = integer(0), beta = numeric(0), ystar = ystar,
                    chunk_rows = 50L)
    r <- fit2(s)
    expect_equal(r$moments, fit2_ref(s)$moments, tolerance = 1e-14)
    expect_identical(r$moments[3, ], c(0, 0, 0))
    expect_identical(dim(r$g_slope), c(0L, 3L))
    expect_identical(r$counts[3], 3)
  }
  s <- fit2_setup(cols = integer(0), beta = numeric(0), ystar = c(1, 2))
  expect_error(fit2(s), "ystar length does not match control cohort",
               fixed = TRUE, class = "vask_gmm_bound_error")
})

test_that("a failing block keeps the moments of the rows before the failure", {
  p <- cp08_fixture()
  row <- p$cohort_order[p$cohort_first[3] + 3L]  # chunk 2, row 1
  for (case in list(list(code = 1L, edit = function(p) {
                      p$post_a_index[cp08_slot(p, row, 3L)] <- 0L; p }),
                    list(code = 2L, edit = function(p) {
                      p$post_obs_index[cp08_slot(p, row, 3L)] <- NA; p }))) {
    q <- case$edit(p)
    s <- fit2_setup(q)
    r <- fit2(s)
    # blocks 1 and 2 avoid date 3; block 3 fails at its fourth control row
    expect_identical(r$status, c(case$code, 3L, 2L, 1L))
    ref <- fit2_ref(s)
    expect_equal(r$moments[, 1:2], ref$moments[, 1:2], tolerance = 1e-14)
    head3 <- fit2_setup(p)
    head3$panel$cohort_last[3] <- head3$panel$cohort_last[3] - 1L
    head3$ctrl[2] <- head3$ctrl[2] - 1L
    head3$ystar <- head3$ystar[1:3]
    partial <- fit2_ref(head3)
    expect_equal(r$moments[, 3], partial$moments[, 3], tolerance = 1e-14)
    expect_identical(r$counts, c(16 + 8, 16 + 6 + (case$code == 2L) * 2, 6))
  }
})

test_that("fit pass 2 checks the design row before the postings, unlike pass 1", {
  p <- cp08_fixture()
  row <- p$cohort_order[p$cohort_first[3]]
  # an A-unit beyond the design rows, which has no posting either
  p$a_index[row] <- p$n_A + 5L
  expect_error(fit2(fit2_setup(p)),
               "Malformed arguments to `C_gmm_cp08_fit_pass2`: A-unit outside the design rows.",
               fixed = TRUE, class = "vask_gmm_bound_error")
  s1 <- fit1_setup(p)
  expect_identical(cp08_call("C_gmm_cp08_fit_pass1", s1$args)$status,
                   c(1L, 3L, 1L, 1L))
})

test_that("fit pass 2 refuses malformed arguments in order", {
  s <- fit2_setup()
  p <- s$panel
  msg <- function(detail) {
    sprintf("Malformed arguments to `C_gmm_cp08_fit_pass2`: %s.", detail)
  }
  ctl_msg <- msg("ctl (ctrl_first, ctrl_last, chunk_rows) out of range")
  lengths <- msg("cols, beta or ctl have invalid lengths")
  expect_refusal_table("C_gmm_cp08_fit_pass2", s$args, list(
    list(set = list(date_start = as.numeric(p$date_start)),
         message = "`date_start` in `C_gmm_cp08_fit_pass2` must be a non-object integer vector."),
    list(set = list(a_index = p$a_index[-1]),
         message = msg("weights and A-indices differ in length or are empty")),
    list(set = list(blk = s$blk[1, , drop = FALSE]),
         message = "`blk` in `C_gmm_cp08_fit_pass2` must be a matrix of the required positive dimensions."),
    list(set = list(blk_par = s$blk_par[, 1:2]),
         message = "`blk_par` in `C_gmm_cp08_fit_pass2` must be a matrix of the required positive dimensions."),
    list(set = list(beta = 1L),
         message = "`beta` in `C_gmm_cp08_fit_pass2` must be a non-object double vector."),
    list(set = list(cols = 1:4, beta = c(1, 2, 3, 4)), message = lengths),
    list(set = list(beta = 1), message = lengths),
    list(set = list(ctl = s$args$ctl[1:2]), message = lengths),
    list(set = list(cols = c(0L, 2L)), message = msg("slope columns outside Z_a")),
    list(set = list(ctl = c(0L, 12L, 3L)), message = ctl_msg),
    list(set = list(ctl = c(9L, 8L, 3L)), message = ctl_msg),
    list(set = list(ctl = c(9L, 13L, 3L)), message = ctl_msg),
    list(set = list(ctl = c(9L, 12L, 0L)), message = ctl_msg),
    list(set = list(ctl = c(9L, 12L, NA)), message = ctl_msg),
    list(set = list(ystar = 1:4),
         message = "`ystar` in `C_gmm_cp08_fit_pass2` must be a non-object double vector."),
    list(set = list(ystar = numeric(0)),
         message = msg("ystar length does not match control cohort")),
    list(set = list(blk = matrix(c(2L, 6L), 2), blk_par = s$blk_par[, 1, drop = FALSE]), message = msg("block dates outside calendar")),
    list(set = list(blk = matrix(c(NA, 2L), 2), blk_par = s$blk_par[, 1, drop = FALSE]), message = msg("block dates outside calendar")),
    list(set = list(cohort_order = replace(p$cohort_order, 10, NA)),
         message = msg("control rows outside the frame")),
    list(set = list(max_matrix_entries = 8),
         message = "Allocation for C_gmm_cp08_fit_pass2 block moments (9 entries) exceeds explicit `max_matrix_entries` (8)."),
    list(set = list(a_index = replace(p$a_index, p$cohort_order[11], 0L)),
         message = msg("A-unit outside the design rows"))
  ))
})

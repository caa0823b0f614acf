# The DR treatment batch, prepare and assembly kernels against independent
# R computations, their status codes and their refusals.

dr_full_gather <- function(p, rows, dates) {
  sapply(dates, function(d) vapply(rows, function(r) cp08_ref_outcome(p, p$a_index[r], d), 0))
}

test_that("the treatment batch blocks equal the R computation of every formula", {
  p <- cp08_fixture(n_units = 30L, n_dates = 5L)
  args <- dr_batch_args(p)
  out <- cp08_call("C_gmm_cp08_dr_treatment_batch", args)
  ref <- dr_batch_reference(p, args)
  expect_named(out, c("status", "means", "d_bar_plus", "d_bar_minus", "d_bar_diff",
                      "cross", "U_dr", "U_ipw", "V_dr", "V_ipw", "counts"))
  expect_identical(out$status, integer(4))
  for (name in names(ref)) expect_equal(out[[name]], ref[[name]], tolerance = 1e-13,
                                        info = name)
  # a support rate at or below the floor gives V = 0: exact zeros
  expect_identical(out$cross[3:4, 2], c(0, 0))
  expect_identical(out$U_dr[5:8, 2], numeric(4))
  expect_identical(out$counts, c(4 * 15, 4 * 15, 2))
  # extended precision changes only the last bits
  args$ctl <- c(4L, 1L)
  wide <- cp08_call("C_gmm_cp08_dr_treatment_batch", args)
  for (name in names(ref)) expect_equal(wide[[name]], ref[[name]], tolerance = 1e-13)
})

test_that("the treatment batch without OR columns and with an empty support", {
  p <- cp08_fixture(n_units = 30L, n_dates = 5L)
  args <- dr_batch_args(p)
  args$Z_or <- matrix(0, length(args$rows), 0)
  args$beta <- numeric(0)
  args$cohort_rows[[2]] <- integer(0)
  out <- cp08_call("C_gmm_cp08_dr_treatment_batch", args)
  ref <- dr_batch_reference(p, args)
  expect_identical(dim(out$d_bar_plus), c(0L, 2L))
  expect_equal(out$means, ref$means, tolerance = 1e-13)
  # U = 0: the last mean is the IPW contrast itself
  expect_identical(out$means[12, ], out$means[10, ])
  expect_identical(out$U_dr[5:8, ], matrix(0, 4, 2))
  expect_identical(out$cross[3:4, ], matrix(0, 2, 2))
})

test_that("treatment batch data failures stop at the failing model with its status", {
  p <- cp08_fixture(n_units = 30L, n_dates = 5L)
  args <- dr_batch_args(p)
  # the posting of row 9 (the 7th estimation row) at date 5 is missing:
  # model 2 fails in its group 3 (rows 9..12 with width 4)
  args$post_a_index[cp08_slot(p, 9L, 5L)] <- 0L
  out <- cp08_call("C_gmm_cp08_dr_treatment_batch", args)
  expect_identical(out$status, c(1L, 2L, 3L, 7L))
  expect_identical(out$counts[3], 1)
  expect_equal(out$means[, 1], dr_batch_reference(p, dr_batch_args(p))$means[, 1],
               tolerance = 1e-13)
  expect_identical(out$means[, 2], numeric(12))
  args <- dr_batch_args(p)
  args$y[p$post_obs_index[cp08_slot(p, 1L, 2L)]] <- NA
  expect_identical(cp08_call("C_gmm_cp08_dr_treatment_batch", args)$status,
                   c(2L, 1L, 1L, 1L))
  args <- dr_batch_args(p)
  args$wp[1] <- 1e308
  args$y <- args$y * 1e10
  expect_identical(cp08_call("C_gmm_cp08_dr_treatment_batch", args)$status,
                   c(14L, 1L, 1L, 1L))
  args <- dr_batch_args(p)
  args$score_sums[1, 1] <- 1e308
  args$model_par[3, 1] <- 1e-3
  expect_identical(cp08_call("C_gmm_cp08_dr_treatment_batch", args)$status,
                   c(15L, 1L, 1L, 1L))
})

test_that("prepare gathers the endpoints and forms each model's upstream products", {
  p <- cp08_fixture()
  args <- dr_chunk_args(p)$prepare
  out <- cp08_call("C_gmm_cp08_dr_if_prepare", args)
  expect_named(out, c("status", "gather", "upstream", "identical", "counts"))
  expect_identical(out$status, integer(4))
  full <- dr_full_gather(p, 1:12, args$dates)
  read <- !is.na(out$gather)
  expect_identical(out$gather[read], full[read])
  # every row of the models' cohorts was read at its model's dates
  expect_true(all(read[p$cohort_index[1:12] == 1, 1:2]))
  expect_true(all(read[p$cohort_index[1:12] == 3, 1:3]))
  ref <- cp08_dr_prepare_reference(args)
  expect_false(out$identical)
  expect_equal(out$upstream, cbind(ref[[1]], ref[[2]]), tolerance = 1e-14)
  expect_identical(out$counts[3:4], c(3, 2))
  # equal models keep one block
  args$mdl[, 2] <- args$mdl[, 1]
  args$mdl_cross[, 2] <- args$mdl_cross[, 1]
  same <- cp08_call("C_gmm_cp08_dr_if_prepare", args)
  expect_true(same$identical)
  expect_equal(same$upstream, ref[[1]], tolerance = 1e-14)
})

test_that("prepare checks outcomes of the supports only when the first s3 is negative", {
  p <- cp08_fixture()
  args <- dr_chunk_args(p)$prepare
  # cohort 2 (support 2) serves no model here
  args$mdl[, 2] <- args$mdl[, 1]
  row <- which(p$cohort_index[1:12] == 2)[1]
  args$y[p$post_obs_index[cp08_slot(p, row, 5L)]] <- NA
  expect_identical(cp08_call("C_gmm_cp08_dr_if_prepare", args)$status, integer(4))
  args$sup_par[3, 1] <- -1.5
  out <- cp08_call("C_gmm_cp08_dr_if_prepare", args)
  expect_identical(out$status, c(2L, 1L, 2L, row))
  expect_identical(out$counts[4], 0)
  expect_true(all(is.nan(out$upstream)))
  expect_identical(dim(out$upstream), c(12L, 2L))
  # the same with a single model
  args$mdl <- args$mdl[, 1, drop = FALSE]
  args$mdl_cross <- args$mdl_cross[, 1, drop = FALSE]
  one <- cp08_call("C_gmm_cp08_dr_if_prepare", args)
  expect_identical(one$status, c(2L, 1L, 2L, row))
  expect_true(all(is.nan(one$upstream)))
  expect_identical(dim(one$upstream), c(12L, 2L))
  args$sup_par[3, 1] <- 1.5
  one <- cp08_call("C_gmm_cp08_dr_if_prepare", args)
  expect_identical(one$status, integer(4))
  expect_equal(one$upstream, cp08_dr_prepare_reference(args)[[1]], tolerance = 1e-14)
})

test_that("a row forced by two supports of one model is refused with code 9", {
  p <- cp08_fixture()
  args <- dr_chunk_args(p)$prepare
  args$sup[1, 3] <- 1L  # support 3 now shares cohort 1 with support 1
  args$mdl[6, 1] <- 1L
  out <- cp08_call("C_gmm_cp08_dr_if_prepare", args)
  expect_identical(out$status[1:3], c(9L, 2L, 1L))
  expect_identical(p$cohort_index[out$status[4]], 1L)
})

test_that("the assembly equals the R computation of every model column", {
  p <- cp08_fixture()
  args <- dr_chunk_args(p)$assemble
  args$gather <- dr_full_gather(p, 1:12, c(2L, 4L, 5L))
  out <- cp08_call("C_gmm_cp08_dr_if_assemble", args)
  expect_named(out, c("phi", "status", "counts"))
  expect_identical(out$status, integer(4))
  ref <- cp08_dr_assemble_reference(args)
  expect_equal(unname(out$phi), ref[, c(2, 1, 2)], tolerance = 1e-13)
  expect_identical(dimnames(out$phi), list(NULL, c("a", "b", "c")))
  expect_identical(out$counts, c(2, 3))
  # one xi block per model
  args$xi <- cbind(args$xi, args$xi[, 2:1])
  expect_equal(unname(cp08_call("C_gmm_cp08_dr_if_assemble", args)$phi),
               cp08_dr_assemble_reference(args)[, c(2, 1, 2)], tolerance = 1e-13)
  # without the slope descriptor
  args["dimnames"] <- list(NULL)
  expect_equal(cp08_call("C_gmm_cp08_dr_if_assemble", args)$phi,
               cp08_dr_assemble_reference(args)[, c(2, 1, 2)], tolerance = 1e-13)
})

test_that("fewer models than requested: computed and checked, phi left zero", {
  p <- cp08_fixture()
  args <- dr_chunk_args(p)$assemble
  args$gather <- dr_full_gather(p, 1:12, c(2L, 4L, 5L))
  args$n_ok <- 1L
  out <- cp08_call("C_gmm_cp08_dr_if_assemble", args)
  expect_identical(out$status, integer(4))
  expect_identical(out$counts, c(1, 0))
  expect_identical(unname(out$phi), matrix(0, 12, 3))
  # a non-finite xi entry, and a replay row whose endpoint is missing
  args$n_ok <- 2L
  args$xi[5, 1] <- Inf
  expect_identical(cp08_call("C_gmm_cp08_dr_if_assemble", args)$status,
                   c(7L, 2L, 1L, 5L))
  args <- dr_chunk_args(p)$assemble
  args$gather <- dr_full_gather(p, 1:12, c(2L, 4L, 5L))
  args["dimnames"] <- list(NULL)
  args$gather[4, 1] <- NA
  expect_identical(cp08_call("C_gmm_cp08_dr_if_assemble", args)$status,
                   c(10L, 2L, 1L, 4L))
})

test_that("the assembly range-checks the support gather columns and the replay rows' A-units", {
  p <- cp08_fixture()
  args <- dr_chunk_args(p)$assemble
  args$gather <- dr_full_gather(p, 1:12, c(2L, 4L, 5L))
  bad <- args
  bad$sup[3, 2] <- 4L  # the gather has 3 columns
  expect_refusal(cp08_call("C_gmm_cp08_dr_if_assemble", bad),
                 "Malformed arguments to `C_gmm_cp08_dr_if_assemble`: support gather columns outside the dates.",
                 "vask_gmm_bound_error")
  # the replay row's A-unit has no row in the slope design
  bad <- args
  bad$dimnames[[1]][[1]][[1]] <- p$Z_a[1:3, ]
  bad$dimnames[[1]][[6]] <- 1L
  bad$dimnames[[1]][[7]] <- bad$dimnames[[1]][[7]][, 1, drop = FALSE]
  bad$rr <- which(p$a_index[1:12] > 3)[1:2]
  bad$sup[1, ] <- 99L  # no support rows: the slope score reads no row
  bad$wp <- bad$wm <- c(1, 1)
  expect_refusal(cp08_call("C_gmm_cp08_dr_if_assemble", bad),
                 "Malformed arguments to `C_gmm_cp08_dr_if_assemble`: A-unit outside Z_a rows.",
                 "vask_gmm_bound_error")
})

test_that("malformed arguments are refused in order with their messages", {
  p <- cp08_fixture(n_units = 30L, n_dates = 5L)
  msg <- function(routine, detail) sprintf("Malformed arguments to `%s`: %s.", routine, detail)
  tb <- "C_gmm_cp08_dr_treatment_batch"
  pr <- "C_gmm_cp08_dr_if_prepare"
  as <- "C_gmm_cp08_dr_if_assemble"
  batch <- dr_batch_args(p)
  chunks <- dr_chunk_args(cp08_fixture())
  chunks$assemble$gather <- dr_full_gather(cp08_fixture(), 1:12, c(2L, 4L, 5L))
  cases <- list(
    list(tb, batch, list(rows = integer(0)), msg(tb, "rows exceed the frame or calendar is empty")),
    list(tb, batch, list(rows = c(2L, 1L)), msg(tb, "rows must strictly increase")),
    list(tb, batch, list(rows = c(1L, 99L)), msg(tb, "rows outside the frame")),
    list(tb, batch, list(Z_or = batch$Z_or[-1, ]), msg(tb, "Z_or must be an n x p_or double matrix with p_or >= 0")),
    list(tb, batch, list(beta = 1), msg(tb, "beta length must equal ncol(Z_or)")),
    list(tb, batch, list(beta = c(NA, 1)), msg(tb, "beta must be finite")),
    list(tb, batch, list(wm = 1), msg(tb, "wp and wm must have length n")),
    list(tb, batch, list(cohort_rows = list()), msg(tb, "cohort_rows must be a nonempty list of integer row vectors")),
    list(tb, batch, list(cohort_rows = list(1L, 1:16)), msg(tb, "cohort_rows[[k]] exceeds n")),
    list(tb, batch, list(cohort_rows = list(1L, 16L)), msg(tb, "cohort_rows[[k]] outside 1..n")),
    list(tb, batch, list(cohort_rows = list(1L, c(3L, 3L))), msg(tb, "cohort_rows[[k]] must strictly increase")),
    list(tb, batch, list(cohort_rows = list(1L, 2)), "`cohort_rows[[k]]` in `C_gmm_cp08_dr_treatment_batch` must be a non-object integer vector."),
    list(tb, batch, list(wm_design = 1), msg(tb, "wm_design length must equal p_trt")),
    list(tb, batch, list(norm = c(1, 1, 1, 1)), msg(tb, "norm must be (sum_wp, sum_wm, dp, dm, N)")),
    list(tb, batch, list(norm = c(1, 1, 0, 1, 5)), msg(tb, "normalizers and N must be positive finite")),
    list(tb, batch, list(norm = c(1, 1, 1, 1, 0.5)), msg(tb, "normalizers and N must be positive finite")),
    list(tb, batch, list(pairs = matrix(c(2L, 9L, 1L, 5L), 2)), msg(tb, "pair dates outside the calendar")),
    list(tb, batch, list(model_par = replace(batch$model_par, 2, NaN)), msg(tb, "model L and alpha must be finite")),
    list(tb, batch, list(model_par = replace(batch$model_par, 3, 0)), msg(tb, "model support rates must be nonzero finite")),
    list(tb, batch, list(ctl = 4L), msg(tb, "ctl must be (chunk_rows, long_double)")),
    list(tb, batch, list(ctl = c(4L, 2L)), msg(tb, "chunk_rows must be positive and long_double 0 or 1")),
    list(tb, batch, list(ctl = c(0L, 0L)), msg(tb, "chunk_rows must be positive and long_double 0 or 1")),
    list(tb, batch, list(max_matrix_entries = 10), "Allocation for C_gmm_cp08_dr_treatment_batch raw-pair scratch (2 x n) (30 entries) exceeds explicit `max_matrix_entries` (10)."),
    list(pr, chunks$prepare, list(mdl = matrix(1L, 5, 2)), msg(pr, "model descriptors must be (2 + 2 m) x nt")),
    list(pr, chunks$prepare, list(mdl_cross = matrix(0, 3, 2)), msg(pr, "mdl_cross must be (p_trt * m) x nt")),
    list(pr, chunks$prepare, list(mdl = replace(chunks$prepare$mdl, 2, 4L)), msg(pr, "model gather columns outside the dates")),
    list(pr, chunks$prepare, list(mdl = replace(chunks$prepare$mdl, 3, 4L)), msg(pr, "model supports outside the requested supports")),
    list(pr, chunks$prepare, list(mdl = replace(chunks$prepare$mdl, 6, NA)), msg(pr, "model cohort is NA")),
    list(pr, chunks$prepare, list(sup = replace(chunks$prepare$sup, 3, 7L)), msg(pr, "support gather columns outside the dates")),
    list(pr, chunks$prepare, list(sup = replace(chunks$prepare$sup, 1, NA)), msg(pr, "support cohort is NA")),
    list(as, chunks$assemble, list(gather = matrix(0, 11, 3)), NULL),
    list(as, chunks$assemble, list(mdl_par = chunks$assemble$mdl_par[-1, ]), msg(as, "mdl_par must be (5 + 4 * p_trt + 4 * m) x nt")),
    list(as, chunks$assemble, list(wp = 1), msg(as, "replay rows and weights differ in length or exceed the chunk")),
    list(as, chunks$assemble, list(n_ok = c(1L, 1L)), msg(as, "n_ok must be one count and links nonempty")),
    list(as, chunks$assemble, list(lnk = integer(0)), msg(as, "n_ok must be one count and links nonempty")),
    list(as, chunks$assemble, list(n_ok = 3L), msg(as, "model count or xi columns outside the models")),
    list(as, chunks$assemble, list(xi = cbind(chunks$assemble$xi, 1)), msg(as, "model count or xi columns outside the models")),
    list(as, chunks$assemble, list(mdl = replace(chunks$assemble$mdl, 1, 0L)), msg(as, "model gather columns outside the gather")),
    list(as, chunks$assemble, list(mdl = replace(chunks$assemble$mdl, 4, 9L)), msg(as, "model supports outside the requested supports")),
    list(as, chunks$assemble, list(rr = c(1L, 3L, 4L, 7L, 8L, 13L)), msg(as, "replay rows outside the chunk")),
    list(as, chunks$assemble, list(rr = c(1L, 3L, 3L, 7L, 8L, 11L)), msg(as, "replay rows must strictly increase")),
    list(as, chunks$assemble, list(lnk = c(1L, 3L, 2L)), msg(as, "link models outside the requested models")),
    list(as, chunks$assemble, list(dimnames = list(NULL, "a")), msg(as, "dimnames must be NULL or list(NULL_or_slope, <one link ID per column>)")),
    list(as, chunks$assemble, list(dimnames = list(list(1), c("a", "b", "c"))), msg(as, "slope descriptor must be a 10-element list"))
  )
  for (case in cases) {
    args <- case[[2]]
    for (name in names(case[[3]])) args[name] <- list(case[[3]][[name]])
    if (is.null(case[[4]])) {
      expect_s3_class(caught(cp08_call(case[[1]], args)), "vask_gmm_refusal")
    } else {
      expect_refusal(cp08_call(case[[1]], args), case[[4]], "vask_gmm_bound_error")
    }
  }
})

test_that("hostile arguments are returned or refused and never modified", {
  p <- cp08_fixture(n_units = 30L, n_dates = 5L)
  chunks <- dr_chunk_args(cp08_fixture())
  chunks$assemble$gather <- dr_full_gather(cp08_fixture(), 1:12, c(2L, 4L, 5L))
  calls <- list(C_gmm_cp08_dr_treatment_batch = dr_batch_args(p),
                C_gmm_cp08_dr_if_prepare = chunks$prepare,
                C_gmm_cp08_dr_if_assemble = chunks$assemble)
  for (routine in names(calls)) {
    args <- calls[[routine]]
    snapshot <- lapply(args, function(x) if (is.null(x)) NULL else unserialize(serialize(x, NULL)))
    expect_identical(hostile_argument_sweep(routine, args), character(0))
    ints <- names(Filter(function(x) is.integer(x) && length(x) > 0, args))
    expect_identical(hostile_element_sweep(routine, args, ints), character(0))
    for (name in names(args)) expect_identical(args[[name]], snapshot[[name]], info = name)
  }
  # every argument of a valid call is unchanged by the call
  for (routine in names(calls)) {
    args <- calls[[routine]]
    copies <- lapply(args, function(x) if (is.null(x)) NULL else unserialize(serialize(x, NULL)))
    cp08_call(routine, args)
    for (name in names(args)) expect_identical(args[[name]], copies[[name]], info = name)
  }
})

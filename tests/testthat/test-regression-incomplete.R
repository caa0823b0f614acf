# The incomplete-panel OR supports and DR treatment fit against plain R on
# an unbalanced panel, their refusals, and the counts that cannot be read.

test_that("each OR support record carries the weighted cross-product and summaries of its observed rows", {
  p <- incomplete_fixture()
  triples <- list(c(3L, 2L, 4L), c(1L, 1L, 5L), c(3L, 3L, 5L))
  rho <- c(1, 0.5, -2)
  out <- cp08_call("C_vask_incomplete_or_supports", or_supports_args(p, triples, rho))
  expect_length(out, 3L)
  for (j in seq_along(triples)) {
    ref <- or_support_reference(p, triples[[j]], rho[j], 2:3)
    rec <- out[[j]]
    expect_length(rec, 6L)
    expect_equal(crossprod(rec[[1]]), unname(ref$gram), tolerance = 1e-12)
    expect_equal(rec[[2]], unname(ref$first))
    expect_identical(rec[[3]], unname(ref$constant))
    expect_equal(rec[[4]], unname(ref$sums), tolerance = 1e-13)
    expect_equal(rec[[5]], unname(ref$maxima))
    expect_equal(rec[[6]][c(1, 4:8)], ref$counts, tolerance = 1e-13)
    # chunks of 4 positions, one flush per chunk with observed rows
    expect_identical(rec[[6]][3] %% 2, 0)
  }
})

test_that("block mode and chunk mode give the same factor; two compressions per flush", {
  p <- incomplete_fixture()
  tri <- list(c(3L, 2L, 4L))
  chunked <- cp08_call("C_vask_incomplete_or_supports", or_supports_args(p, tri))[[1]]
  blocked <- cp08_call("C_vask_incomplete_or_supports", or_supports_args(
    p, tri, control = list(c(1L, 1L, 4L, 3L, 1L), c(2L, 3L), 1)))[[1]]
  expect_equal(crossprod(blocked[[1]]), crossprod(chunked[[1]]), tolerance = 1e-12)
  observed <- blocked[[6]][1]
  expect_identical(blocked[[6]][3], 2 * ceiling(observed / 3))
  expect_lte(blocked[[6]][2], 2 * 4)
})

test_that("without the intercept flag the first values are 0 and the flags TRUE; a constant column is flagged", {
  p <- incomplete_fixture()
  tri <- list(c(3L, 2L, 4L))
  args <- or_supports_args(p, tri, control = list(c(0L, 1L, 4L, 3L, 0L), c(2L, 3L), 1))
  rec <- cp08_call("C_vask_incomplete_or_supports", args)[[1]]
  expect_identical(rec[[2]], c(0, 0))
  expect_identical(rec[[3]], c(TRUE, TRUE))
  expect_equal(crossprod(rec[[1]]),
               unname(or_support_reference(p, tri[[1]], 1, 2:3, FALSE)$gram),
               tolerance = 1e-12)
  # column 1 (the intercept) listed as a covariate is constant in every block
  args <- or_supports_args(p, tri, control = list(c(1L, 1L, 4L, 3L, 1L), c(1L, 2L), 1))
  rec <- cp08_call("C_vask_incomplete_or_supports", args)[[1]]
  expect_identical(rec[[3]], c(TRUE, FALSE))
  expect_identical(rec[[2]][1], 1)
})

test_that("OR supports answer NULL for unusable supports, rows and controls", {
  p <- incomplete_fixture()
  tri <- list(c(3L, 2L, 4L))
  args <- or_supports_args(p, tri)
  no_postings <- args
  no_postings$date_table[3, 4] <- 0L
  above <- args
  above$row_units[p$cohort_order[p$cohort_last[3]]] <- p$n_A + 1L
  skipped <- args
  skipped$row_units[p$cohort_order[p$cohort_first[3]]] <- 0L
  expect_false(is.null(cp08_call("C_vask_incomplete_or_supports", skipped)))
  bad <- list(
    no_postings, above,
    replace(args, "multipliers", list(NaN)),
    replace(args, "supports", list(replace(args$supports, 2, 999L))),
    replace(args, "control", list(list(c(1L, 1L, 0L, 3L, 0L), c(2L, 3L), 1))),
    replace(args, "control", list(list(c(1L, 9L, 4L, 3L, 0L), c(2L, 3L), 1))),
    replace(args, "control", list(list(c(0L, 1L, 4L, 3L, 0L), integer(0), 1))),
    replace(args, "control", list(list(c(1L, 1L, 4L, 3L, 0L), c(2L, 4L), 1))),
    replace(args, "control", list(list(c(1L, 1L, 4L, 3L, 0L), c(2L, 3L), 0))),
    replace(args, "control", list(list(c(1L, 1L, 4L, NA, 0L), c(2L, 3L), 1))),
    replace(args, "covariates", list(cbind(2, p$Z_a[, 2:3]))),
    replace(args, "row_weights", list(-p$w)))
  for (x in bad) expect_null(cp08_call("C_vask_incomplete_or_supports", x))
})

test_that("the DR treatment fit record equals glm and plain R on the risk set", {
  p <- incomplete_fixture()
  or_model <- list(c(0.8, 0.3), c(0.5, -0.4))
  for (factors in list(c(1, 1, 1, 1), c(0.5, 1e-7, 1.5, 2))) {
    args <- trt_fit_args(p, c(1L, 3L), 2L, 4L, or_model, factors)
    out <- cp08_call("C_vask_incomplete_dr_trt_fit", args)
    ref <- trt_fit_reference(p, args)
    expect_length(out, 13L)
    expect_equal(out[[1]], ref$beta, tolerance = 1e-9)
    expect_equal(out[[2]], unname(ref$U), tolerance = 1e-8)
    expect_true(is.integer(out[[3]]))
    expect_equal(out[[4]], unname(ref$scores), tolerance = 1e-8)
    expect_equal(out[[5]], ref$res, tolerance = 1e-8)
    expect_equal(out[[6]], unname(ref$res_deriv), tolerance = 1e-8)
    expect_equal(out[[7]], ref$dy, tolerance = 1e-8)
    expect_equal(out[[8]], unname(ref$dy_deriv), tolerance = 1e-8)
    expect_equal(out[[9]], ref$estimates, tolerance = 1e-8)
    expect_equal(out[[10]], unname(ref$means[[1]]), tolerance = 1e-12)
    expect_equal(out[[11]], unname(ref$means[[2]]), tolerance = 1e-8)
    expect_equal(out[[12]], unname(ref$means[[3]]), tolerance = 1e-8)
    expect_equal(out[[13]], ref$summary, tolerance = 1e-8)
  }
  # a divisor at or below the floor zeroes its group's columns
  expect_identical(out[[4]][, 2], numeric(3))
  expect_identical(out[[5]][, 2], numeric(4))
})

test_that("the DR treatment fit refuses unreadable counts and unusable risk sets", {
  p <- incomplete_fixture()
  or_model <- list(c(1, 0), c(0, 0))
  args <- trt_fit_args(p, c(1L, 3L), 2L, 4L, or_model)
  n_r <- args$control[3]
  expect_false(is.null(cp08_call("C_vask_incomplete_dr_trt_fit", args)))
  # truncated toward zero when finite and in range
  expect_false(is.null(cp08_call("C_vask_incomplete_dr_trt_fit",
                                 replace(args, "control", list(replace(args$control, 3, n_r + 0.9))))))
  controls <- list(c(3, NaN), c(3, Inf), c(3, -Inf), c(3, 2^31), c(3, n_r - 1), c(3, n_r + 1),
                   c(3, 2), c(5, NaN), c(5, Inf), c(5, -Inf), c(5, 2^31 + 5), c(5, 0.5),
                   c(1, 0), c(1, NaN), c(4, 0), c(4, NaN))
  for (x in controls) {
    ctl <- args$control
    ctl[x[1]] <- x[2]
    expect_null(cp08_call("C_vask_incomplete_dr_trt_fit", replace(args, "control", list(ctl))),
                label = paste(x, collapse = " "))
  }
  # every positive-weight row treated: the intercept separates
  all_treated <- args
  all_treated$group_factors <- c(1, 1, 1, 0)
  expect_null(cp08_call("C_vask_incomplete_dr_trt_fit", all_treated))
  bad <- list(
    replace(args, "group_ids", list(c(1L, 1000001L))),
    replace(args, "group_ids", list(1L)),
    replace(args, "pair_ranges", list(c(args$pair_ranges[1:2], 0L, 1L))),
    replace(args, "columns", list(list(integer(0), 2:3))),
    replace(args, "columns", list(list(1:3, c(2L, 9L)))),
    replace(args, "or_model", list(list(1, numeric(2)))),
    replace(args, "row_units", list(args$row_units[-1])))
  for (x in bad) expect_null(cp08_call("C_vask_incomplete_dr_trt_fit", x))
})

test_that("hostile arguments never raise and are never modified", {
  p <- incomplete_fixture(n_units = 30L, drop = 20L)
  calls <- list(
    C_vask_incomplete_or_supports = or_supports_args(p, list(c(3L, 2L, 4L))),
    C_vask_incomplete_dr_trt_fit = trt_fit_args(p, c(1L, 3L), 2L, 4L,
                                                list(c(1, 0), c(0, 0))),
    C_vask_wls_compress = list(x = list(lapply(wls_blocks(), `[[`, "block"),
                                        rep(list(logical(2)), 4), 2L, 1e-10)),
    C_vask_center_gram = list(X = diag(3) + 1, centre = c(1, 2, 3), rows = 1:2,
                              columns = 3L, full = FALSE, scale = 2),
    C_vask_dr_batch_chol_solve = list(fits = list(list(H_chol = diag(2))),
                                      ids = 1L, Bmat = matrix(1, 3, 2), dims = c(2L, 1L)))
  for (routine in names(calls)) {
    args <- calls[[routine]]
    copies <- lapply(args, function(x) unserialize(serialize(x, NULL)))
    expect_false(is.null(cp08_call(routine, args)), info = routine)
    expect_identical(regression_fallback_sweep(routine, args), character(0))
    for (name in names(args)) expect_identical(args[[name]], copies[[name]], info = name)
  }
})

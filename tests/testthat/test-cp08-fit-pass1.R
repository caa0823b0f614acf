fit1 <- function(setup) cp08_call("C_gmm_cp08_fit_pass1", setup$args)

test_that("fit pass 1 support moments and ystar match the data frame", {
  for (extended in c(FALSE, TRUE)) {
    s <- fit1_setup(long_double = extended)
    r <- fit1(s)
    ref <- cp08_ref_fit_pass1(s$panel, s$sup, s$cols, s$ystar_w, s$ctrl)
    expect_named(r, c("status", "sums", "n_counts", "sumZ", "colmax",
                      "ystar", "counts"))
    expect_identical(r$status, integer(4))
    expect_equal(r$sums, ref$sums, tolerance = 1e-14)
    expect_identical(r$n_counts, ref$n_counts)
    expect_equal(r$sumZ, ref$sumZ, tolerance = 1e-14)
    expect_identical(r$colmax, ref$colmax)
    expect_equal(r$ystar, ref$ystar, tolerance = 1e-14)
    # four rows per support in chunks of three: two chunks each
    expect_identical(r$counts, c(32, 32, 8))
  }
})

test_that("fit pass 1 without slope columns returns empty slope outputs", {
  s <- fit1_setup(cols = integer(0), chunk_rows = 100L)
  r <- fit1(s)
  ref <- cp08_ref_fit_pass1(s$panel, s$sup, integer(0), s$ystar_w, s$ctrl)
  expect_identical(dim(r$sumZ), c(0L, 4L))
  expect_identical(dim(r$colmax), c(0L, 4L))
  expect_identical(r$ystar, numeric(0))
  expect_equal(r$sums, ref$sums, tolerance = 1e-14)
  expect_identical(r$counts[3], 4)
  s$args$ystar_w[1] <- NaN
  expect_error(fit1(s), "support range, calendar dates or ystar weight out of range",
               fixed = TRUE, class = "vask_gmm_bound_error")
})

test_that("the original-factor validator is called once per overflowing support, from the global environment", {
  seen <- new.env()
  seen$calls <- list()
  validator <- function(k) {
    seen$calls[[length(seen$calls) + 1L]] <- k
    seen$caller <- parent.frame()
    "ignored"
  }
  p <- cp08_fixture()
  # two rows of support 1 and one control row (supports 3 and 4) have a huge
  # slope value
  huge_units <- p$a_index[p$cohort_order[c(1L, 2L, 10L)]]
  p$Z_a[huge_units, 3] <- 1e200
  s <- fit1_setup(p, validator = validator)
  r <- fit1(s)
  expect_identical(seen$calls, list(1L, 3L, 4L))
  expect_identical(seen$caller, globalenv())
  expect_identical(r$status, integer(4))
  ref <- cp08_ref_fit_pass1(p, s$sup, s$cols, s$ystar_w, s$ctrl)
  expect_equal(r$sums, ref$sums, tolerance = 1e-14)
  # without a validator the same pass runs through silently
  expect_identical(fit1(fit1_setup(p))$status, integer(4))
})

test_that("an R error inside the validator unwinds the pass cleanly", {
  p <- cp08_fixture()
  p$Z_a[p$a_index[p$cohort_order[5]], 2] <- 1e300
  s <- fit1_setup(p, validator = function(k) stop("factor ", k, " rejected"))
  for (i in 1:3) {
    expect_error(fit1(s), "factor 2 rejected", fixed = TRUE)
  }
  expect_identical(fit1(fit1_setup(p))$status, integer(4))
})

test_that("fit pass 1 reports data failures by support, chunk and row", {
  p <- cp08_fixture()
  row6 <- p$cohort_order[6]  # support 2, chunk 1, row 2
  row8 <- p$cohort_order[8]  # support 2, chunk 2, row 1
  cases <- list(
    list(edit = function(p) { p$post_a_index[cp08_slot(p, row8, 4L)] <- 0L; p },
         status = c(1L, 2L, 2L, 1L), chunks = 4),
    list(edit = function(p) { p$post_obs_index[cp08_slot(p, row6, 2L)] <- NA; p },
         status = c(2L, 2L, 1L, 2L), chunks = 3),
    list(edit = function(p) { p$Z_a[p$a_index[row8], 1] <- 2; p },
         status = c(4L, 2L, 2L, 1L), chunks = 4),
    list(edit = function(p) { p$w[row8] <- Inf; p },
         status = c(13L, 2L, 2L, 1L), chunks = 4)
  )
  for (case in cases) {
    q <- case$edit(p)
    s <- fit1_setup(q)
    r <- fit1(s)
    expect_identical(r$status, case$status)
    expect_identical(r$counts[3], case$chunks)
    # support 1 complete; support 2 holds only chunks completed before failing
    ref <- cp08_ref_fit_pass1(p, s$sup[, 1:2], s$cols, s$ystar_w[1:2], s$ctrl)
    expect_equal(r$sums[, 1], ref$sums[, 1], tolerance = 1e-14)
    done <- if (case$status[3] == 2L) 5:7 else integer(0)
    rows <- p$cohort_order[done]
    expect_equal(r$sums[, 2], c(sum(p$w[rows]), sum(p$w[rows]),
                                sum(p$w[rows] * cp08_ref_dy(p, rows, 2, 4))),
                 tolerance = 1e-14)
    expect_identical(r$n_counts[, 2], rep(length(done), 2))
    expect_identical(r$sums[, 3:4], matrix(0, 3, 2))
  }
})

test_that("a non-finite chunk total fails at row 1 and keeps the failing chunk", {
  p <- cp08_fixture()
  p$w[p$cohort_order[5:6]] <- 1e308  # support 2, chunk 1
  r <- fit1(fit1_setup(p))
  expect_identical(r$status, c(13L, 2L, 1L, 1L))
  expect_identical(r$sums[1:2, 2], c(Inf, Inf))
  expect_identical(r$n_counts[, 2], c(0L, 0L))
  expect_identical(r$sumZ[, 2], c(0, 0))
  # extended-precision chunk sums overflow the double total as well
  expect_identical(fit1(fit1_setup(p, long_double = TRUE))$status,
                   c(13L, 2L, 1L, 1L))
})

test_that("fit pass 1 refuses malformed arguments in order", {
  s <- fit1_setup()
  p <- s$panel
  msg <- function(detail) {
    sprintf("Malformed arguments to `C_gmm_cp08_fit_pass1`: %s.", detail)
  }
  lengths <- msg("cols, ystar_w, ctl or long_double have invalid lengths")
  ctl_msg <- msg("ctl (icpt_col, chunk_rows, ctrl_first, ctrl_last) out of range")
  sup_msg <- msg("support range, calendar dates or ystar weight out of range")
  edit_sup <- function(i, j, v) { m <- s$sup; m[i, j] <- v; m }
  expect_refusal_table("C_gmm_cp08_fit_pass1", s$args, list(
    list(set = list(post_obs_index = 1L),
         message = msg("posting A-unit and observation vectors differ in length")),
    list(set = list(w = 1:12),
         message = "`w` in `C_gmm_cp08_fit_pass1` must be a non-object double vector."),
    list(set = list(w = p$w[1:3]),
         message = msg("weights and A-indices differ in length or are empty")),
    list(set = list(sup = s$sup[1:3, ]),
         message = "`sup` in `C_gmm_cp08_fit_pass1` must be a matrix of the required positive dimensions."),
    list(set = list(cols = 1:4), message = lengths),
    list(set = list(ystar_w = c(0, 1)), message = lengths),
    list(set = list(ctl = 1:3), message = lengths),
    list(set = list(long_double = NA), message = lengths),
    list(set = list(ctl = as.numeric(s$args$ctl)),
         message = "`ctl` in `C_gmm_cp08_fit_pass1` must be a non-object integer vector."),
    list(set = list(validator = "f"),
         message = msg("original-factor validator must be NULL or a function")),
    list(set = list(cols = c(2L, 4L)), message = msg("slope columns outside Z_a")),
    list(set = list(cols = c(NA, 2L)), message = msg("slope columns outside Z_a")),
    list(set = list(ctl = c(4L, 3L, s$ctrl)), message = ctl_msg),
    list(set = list(ctl = c(1L, 0L, s$ctrl)), message = ctl_msg),
    list(set = list(ctl = c(1L, 3L, 9L, 13L)), message = ctl_msg),
    list(set = list(ctl = c(1L, 3L, 9L, NA)), message = ctl_msg),
    list(set = list(sup = edit_sup(2, 1, 13L)), message = sup_msg),
    list(set = list(sup = edit_sup(1, 2, 9L)), message = sup_msg),
    list(set = list(sup = edit_sup(4, 1, 6L)), message = sup_msg),
    list(set = list(ystar_w = c(0, 0, Inf, 1)), message = sup_msg),
    list(set = list(ystar_w = c(1, 0, 1, 1)),
         message = msg("control support range disagrees with ctrl_first..ctrl_last")),
    list(set = list(cohort_order = replace(p$cohort_order, 7, 0L)),
         message = msg("support rows outside the frame")),
    list(set = list(max_matrix_entries = 2),
         message = "Allocation for C_gmm_cp08_fit_pass1 chunk differences (3 entries) exceeds explicit `max_matrix_entries` (2)."),
    list(set = list(max_matrix_entries = 11),
         message = "Allocation for C_gmm_cp08_fit_pass1 support sums (12 entries) exceeds explicit `max_matrix_entries` (11)."),
    list(set = list(Z_a = p$Z_a[1:3, ]),
         message = msg("A-unit outside the design rows"))
  ))
})

test_that("a validator that drives the package's in-place routines at the walked indices changes nothing the walk reads", {
  fired <- fit1_fired_setup()
  p <- fired$panel
  args <- fired$args
  expected <- fired$expected

  # Each index vector is held by one binding of `env` only; the validator
  # raises its first entry by 1000 through the accumulator's counts, which
  # would send the walk past the frame rows and the design rows.
  env <- new.env()
  for (name in c("cohort_order", "a_index", "sup", "cols")) {
    assign(name, args[[name]] + 0L, envir = env)
  }
  answers <- list()
  push <- function(k) {
    for (name in c("cohort_order", "a_index", "sup", "cols")) {
      n <- length(env[[name]])
      answers[name] <<- list(eval(substitute(
        .Call(vask:::C_vask_ia_multiplier_acc_if, matrix(0, n, 1L), target,
              matrix(1, 1000L, 1L), rep(1L, 1000L), 1L),
        list(n = n, target = as.name(name))), env))
    }
    NULL
  }
  got <- with(env, .Call(vask:::C_gmm_cp08_fit_pass1, args$y, args$date_start,
    args$post_a_index, args$post_obs_index, cohort_order, a_index, args$w,
    args$Z_a, sup, cols, args$ystar_w, args$ctl, args$long_double, NULL, push))
  expect_identical(got, expected)
  # The walked vectors are shared with the running call: the accumulator
  # refuses to write into them.
  expect_identical(answers, list(cohort_order = NULL, a_index = NULL,
                                 sup = NULL, cols = NULL))
  for (name in c("cohort_order", "a_index", "sup", "cols")) {
    expect_identical(env[[name]], args[[name]], label = name)
  }
})

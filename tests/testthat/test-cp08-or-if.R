# A chunk of all 12 frame rows of the fixture panel (cohort 1 treated from
# date 3, cohort 2 from date 4, cohort 3 never), three gather dates (2, 4,
# 5), three supports (cohort 1 and the control cohort 3 over 2 -> 4, cohort
# 2 over 2 -> 5), one block on the control support 2 and two links.
or_args <- function(panel = cp08_fixture()) {
  c(panel[c("y", "date_start", "post_a_index", "post_obs_index",
            "cohort_index", "a_index", "w")],
    list(rows = 1:12, dates = c(2L, 4L, 5L),
         sup = matrix(c(1L, 1L, 2L, 3L, 1L, 2L, 2L, 1L, 3L), 3),
         sup_par = matrix(c(0.1, 2, 1.5, 0.2, 3, 0.7, 0, 1, 1), 3),
         blk = 2L, blk_par = matrix(c(0.3, 4, 0.5), 3),
         lnk = matrix(c(1L, 1L, 3L, 1L), 2),
         lnk_par = matrix(c(0.2, 5, 0.3, 0.1, 2, -0.4), 3),
         dimnames = NULL, max_matrix_entries = NULL))
}

# A two-coordinate slope descriptor on columns 2 and 3 of Z_a whose QR
# pivot swaps the columns.
or_slope <- function(panel = cp08_fixture(), Z = panel$Z_a) {
  X <- panel$Z_a[panel$a_index[panel$cohort_index == 3], c(3L, 2L)]
  list(list(Z, c(2L, 3L)), c(0.4, -0.7), qr.R(qr(X)), c(2L, 1L), 2.5,
       c(2L, 1L), matrix(c(1, 0.3, 0.1, 0.2, 0.5, -0.2, 0.05, 0.3), 4),
       c(2L, 3L), matrix(c(0.3, -0.1, 0.2, 0.4), 2),
       list(matrix(c(0.8, 0.1, 0.5), 3), matrix(c(0.2, 0.3, -0.5, 0.1), 2)))
}

test_that("OR IF columns without a slope part equal the direct computation", {
  args <- or_args()
  out <- or_if_call(args)
  expect_named(out, c("phi", "status", "counts"))
  expect_equal(dim(out$phi), c(12L, 2L))
  expect_null(dimnames(out$phi))
  expect_identical(out$status, integer(4))
  expect_equal(out$phi, or_reference_of(args), tolerance = 1e-14)
  # rows of a cohort outside every link's target and block stay zero
  expect_true(all(out$phi[args$cohort_index == 2, 1] == 0))
  # 4 rows x 2 dates per support, each cell read once
  expect_identical(out$counts, c(24, 24, 3, 24))

  args$rows <- c(2L, 5L, 7L, 12L)
  out <- or_if_call(args)
  expect_identical(out$status, integer(4))
  expect_equal(out$phi, or_reference_of(args), tolerance = 1e-14)
})

test_that("a support whose cohort has no chunk row passes and contributes zeros", {
  panel <- cp08_fixture()
  args <- or_args(panel)
  args$rows <- which(panel$cohort_index == 1L)
  out <- or_if_call(args)
  expect_identical(out$status, integer(4))
  # only support 1 has rows: 4 rows x 2 dates
  expect_identical(out$counts, c(8, 8, 3, 8))
  expect_true(all(out$phi[, 2] == 0))
  expect_equal(out$phi, or_reference_of(args), tolerance = 1e-14)
})

test_that("supports sharing a cohort and dates share the endpoint gather", {
  args <- or_args()
  args$sup <- cbind(args$sup, args$sup[, 1])
  args$sup_par <- cbind(args$sup_par, c(0, 1, 2))
  args$lnk <- cbind(args$lnk, c(4L, 1L))
  args$lnk_par <- cbind(args$lnk_par, c(0, 1, 0))
  out <- or_if_call(args)
  expect_identical(out$counts, c(24, 24, 3, 36))
  expect_equal(out$phi, or_reference_of(args), tolerance = 1e-14)
})

test_that("ragged blocks equal the direct computation and, with one incidence, the integer form", {
  args <- or_args()
  args$blk <- list(c(1L, 3L, 4L), c(2L, 3L, 2L), c(0.5, -0.25, 1.5))
  args$blk_par <- cbind(args$blk_par, c(-0.2, 3, 99))
  args$lnk[2, 2] <- 2L
  out <- or_if_call(args)
  expect_identical(out$status, integer(4))
  expect_equal(out$phi, or_reference_of(args), tolerance = 1e-14)

  integer_form <- or_args()
  ragged <- integer_form
  ragged$blk <- list(c(1L, 2L), 2L, integer_form$blk_par[3, 1])
  expect_identical(or_if_call(ragged)$phi, or_if_call(integer_form)$phi)
})

test_that("the slope IF enters block and link columns as the direct computation says", {
  panel <- cp08_fixture()
  slope <- or_slope(panel)
  args <- or_args(panel)
  args$dimnames <- list(slope, c("att_a", "att_b"))
  out <- or_if_call(args)
  expect_identical(out$status, integer(4))
  expect_identical(dimnames(out$phi), list(NULL, c("att_a", "att_b")))
  expect_equal(unname(out$phi), or_reference_of(args, slope), tolerance = 1e-12)
  expect_false(isTRUE(all.equal(out$phi, or_if_call(or_args(panel))$phi)))

  # the plain-matrix design uses all of its columns
  plain <- slope
  plain[[1]] <- panel$Z_a[, 2:3]
  args$dimnames[[1]] <- plain
  expect_identical(or_if_call(args)$phi, out$phi)

  args$blk <- list(c(1L, 3L), c(2L, 3L), c(0.5, -0.25))
  out <- or_if_call(args)
  expect_equal(unname(out$phi), or_reference_of(args, slope), tolerance = 1e-12)
})

test_that("a repeated pivot leaves the unpivoted slope coordinate at zero", {
  panel <- cp08_fixture()
  slope <- or_slope(panel)
  slope[[4]] <- c(1L, 1L)
  args <- or_args(panel)
  args$dimnames <- list(slope, c("a", "b"))
  # only coordinate 2 of the tail weights would see a stale score
  slope_only_2 <- slope
  slope_only_2[[10]] <- list(matrix(c(0, 0, 1), 3), matrix(c(0, 1, 0, 1), 2))
  args$dimnames[[1]] <- slope_only_2
  out <- or_if_call(args)
  expect_identical(out$status, integer(4))
  args["dimnames"] <- list(NULL)
  expect_identical(unname(out$phi), or_if_call(args)$phi)
})

test_that("data failures are reported in the status vector at their layer", {
  base <- cp08_fixture()
  r_treated <- or_row_of(base, 1L, 2L)
  r_control <- or_row_of(base, 3L, 2L)
  r_late <- or_row_of(base, 2L)
  obs_at <- function(p, row, d) p$post_obs_index[cp08_slot(p, row, d)]
  cases <- list(
    list(name = "no posting for the first treated row at date 4",
         edit = function(p) { p$post_a_index[cp08_slot(p, or_row_of(p, 1L), 4L)] <- 99L; p },
         status = c(1L, 1L, 1L, or_row_of(base, 1L)), counts = c(2, 0)),
    list(name = "NA outcome of the second control row at date 2",
         edit = function(p) { p$y[obs_at(p, r_control, 2L)] <- NA; p },
         status = c(2L, 1L, 2L, r_control), counts = c(16, 12)),
    list(name = "unreadable observation of the first cohort-2 row at date 5",
         edit = function(p) { p$post_obs_index[cp08_slot(p, r_late, 5L)] <- NA; p },
         status = c(2L, 1L, 3L, r_late), counts = c(24, 18)),
    list(name = "difference overflows",
         edit = function(p) {
           p$y[obs_at(p, r_treated, 2L)] <- -1e308
           p$y[obs_at(p, r_treated, 4L)] <- 1e308
           p
         },
         status = c(3L, 1L, 1L, r_treated), counts = c(8, 8)))
  for (case in cases) {
    panel <- case$edit(base)
    out <- or_if_call(or_args(panel))
    expect_identical(out$status, case$status, label = case$name)
    expect_identical(out$counts, c(case$counts, 3, 24), label = case$name)
    expect_true(all(out$phi == 0), label = case$name)
  }
})

test_that("a non-finite output entry is reported by link and row, phi left filled", {
  args <- or_args()
  args$lnk_par[2, 2] <- 0
  out <- or_if_call(args)
  r <- or_row_of(cp08_fixture(), 2L)
  expect_identical(out$status, c(5L, 3L, 2L, r))
  expect_equal(out$phi[, 1], or_reference_of(or_args())[, 1], tolerance = 1e-14)
  expect_true(is.infinite(out$phi[r, 2]))
})

test_that("slope failures stop the kernel at layer 2", {
  panel <- cp08_fixture()
  args <- or_args(panel)
  forced <- or_slope(panel)
  forced[[9]][2, 1] <- Inf
  args$dimnames <- list(forced, c("a", "b"))
  out <- or_if_call(args)
  expect_identical(out$status, c(11L, 2L, 2L, or_row_of(panel, 3L)))
  expect_true(all(out$phi == 0))

  singular <- or_slope(panel)
  singular[[3]][2, 2] <- 0
  args$dimnames <- list(singular, c("a", "b"))
  expect_identical(or_if_call(args)$status, c(12L, 2L, 1L, 1L))
})

test_that("a layer-1 failure is reported before the slope descriptor is examined", {
  panel <- cp08_fixture()
  r <- or_row_of(panel, 3L)
  panel$y[panel$post_obs_index[cp08_slot(panel, r, 4L)]] <- NA
  args <- or_args(panel)
  args$dimnames <- list(list("not a slope descriptor"), c("a", "b"))
  out <- or_if_call(args)
  expect_identical(out$status, c(2L, 1L, 2L, r))
  expect_identical(out$counts[3:4], c(3, 24))
})

test_that("malformed arguments are refused in order with their messages", {
  panel <- cp08_fixture()
  malformed <- function(detail) {
    sprintf("Malformed arguments to `C_gmm_cp08_or_if_chunk`: %s.", detail)
  }
  shape <- function(arg) {
    sprintf("`%s` in `C_gmm_cp08_or_if_chunk` must be a matrix of the required positive dimensions.", arg)
  }
  typed <- function(arg, type) {
    sprintf("`%s` in `C_gmm_cp08_or_if_chunk` must be a non-object %s vector.", arg, type)
  }
  slope_case <- function(edit) {
    function(a) {
      s <- or_slope(panel)
      a$dimnames <- list(edit(s), c("a", "b"))
      a
    }
  }
  cases <- list(
    list(function(a) { a$rows <- 13L; a }, malformed("chunk rows outside the frame")),
    list(function(a) { a$dates <- 0L; a }, malformed("gather dates outside the calendar")),
    list(function(a) { a$sup <- a$sup[1:2, ]; a }, shape("sup")),
    list(function(a) { a$sup_par <- a$sup_par[, 1:2]; a }, shape("sup_par")),
    list(function(a) { a$blk <- list(1L, 2L); a },
         malformed("ragged block descriptor must have three fields")),
    list(function(a) { a$blk <- list(1L, 2L, 0.5); a },
         malformed("ragged block dimensions are empty or inconsistent")),
    list(function(a) { a$blk <- list(c(1L, 2L), 2L, 1L); a }, typed("block forcing", "double")),
    list(function(a) { a$blk <- list(c(1L, 3L), 2L, 0.5); a },
         malformed("block offsets outside incidence")),
    list(function(a) { a$blk <- list(c(2L, 3L), 2:3, c(1, 1)); a },
         malformed("ragged block offsets do not cover their incidence")),
    list(function(a) { a$blk <- list(c(1L, 1L, 3L), 2:3, c(1, 1)); a },
         malformed("empty or reversed local control support span")),
    list(function(a) { a$blk <- list(c(1L, 2L), 2L, NaN); a },
         malformed("nonfinite local intercept forcing")),
    list(function(a) { a$blk <- 2; a }, typed("blk", "integer")),
    list(function(a) { a$blk <- integer(0); a }, malformed("no requested block")),
    list(function(a) { a$blk_par <- a$blk_par[1:2, , drop = FALSE]; a }, shape("blk_par")),
    list(function(a) { a$lnk <- rbind(a$lnk, 1L); a }, shape("lnk")),
    list(function(a) { a$lnk_par <- a$lnk_par[, 1, drop = FALSE]; a }, shape("lnk_par")),
    list(function(a) { a$dimnames <- list(NULL, "only one"); a },
         malformed("dimnames must be NULL or list(NULL_or_slope, <one link ID per column>)")),
    list(function(a) { a$sup[3, 2] <- 4L; a }, malformed("support gather columns outside the dates")),
    list(function(a) { a$sup[1, 3] <- NA; a }, malformed("support cohort is NA")),
    list(function(a) { a$blk <- 4L; a },
         malformed("block control supports outside the requested supports")),
    list(function(a) { a$lnk[1, 2] <- 0L; a },
         malformed("link supports outside the requested supports")),
    list(function(a) { a$lnk[2, 1] <- 2L; a },
         malformed("link blocks outside the requested blocks")),
    list(function(a) { a$max_matrix_entries <- 23; a },
         "Allocation for C_gmm_cp08_or_if_chunk IF (B x L) (24 entries) exceeds explicit `max_matrix_entries` (23)."),
    list(function(a) { a$max_matrix_entries <- 35; a },
         "Allocation for C_gmm_cp08_or_if_chunk endpoint gather (36 entries) exceeds explicit `max_matrix_entries` (35)."),
    list(slope_case(function(s) s[1:9]), malformed("slope descriptor must be a 10-element list")),
    list(slope_case(function(s) { s[[1]][[2]] <- integer(0); s }),
         malformed("slope$cols length out of range")),
    list(slope_case(function(s) { s[[1]][[2]] <- c(2L, 4L); s }),
         malformed("slope$cols outside Z_a columns")),
    list(slope_case(function(s) { s[[1]][[1]] <- 1:3; s }), typed("slope$Z_a", "double")),
    list(slope_case(function(s) { s[[1]] <- 1:3; s }), typed("slope$z_a", "double")),
    list(slope_case(function(s) { s[[2]] <- 1; s }), malformed("slope$beta length mismatch")),
    list(slope_case(function(s) { s[[3]] <- s[[3]][1, , drop = FALSE]; s }), shape("slope$R")),
    list(slope_case(function(s) { s[[4]] <- 1L; s }), malformed("slope$pivot length mismatch")),
    list(slope_case(function(s) { s[[4]] <- c(1L, 3L); s }), malformed("slope$pivot outside 1..p")),
    list(slope_case(function(s) { s[[5]] <- c(1, 2); s }), malformed("slope$normalizer must be a scalar")),
    list(slope_case(function(s) { s[[5]] <- 0; s }), malformed("slope$normalizer must be positive finite")),
    list(slope_case(function(s) { s[[6]] <- integer(0); s }),
         malformed("slope$beta_blk must have an integer-sized nonempty incidence")),
    list(slope_case(function(s) { s[[6]] <- c(1L, 4L); s }), malformed("slope$beta_blk outside supports")),
    list(slope_case(function(s) { s[[7]] <- s[[7]][-1, ]; s }), shape("slope$beta_par")),
    list(slope_case(function(s) { s[[8]] <- integer(0); s }), malformed("slope$ctrl_sup must be nonempty")),
    list(slope_case(function(s) { s[[8]] <- c(2L, NA); s }), malformed("slope$ctrl_sup outside supports")),
    list(slope_case(function(s) { s[[9]] <- s[[9]][, 1, drop = FALSE]; s }), shape("slope$forcing_beta")),
    list(slope_case(function(s) { s[[1]][[1]] <- panel$Z_a[1:6, ]; s }),
         malformed("A-unit outside Z_a rows")),
    list(slope_case(function(s) { s[[10]] <- s[[10]][1]; s }),
         malformed("OR slope tail must be list(blk_L_meand, lnk_c)")),
    list(slope_case(function(s) { s[[10]][[1]] <- s[[10]][[1]][-1, , drop = FALSE]; s }),
         shape("blk_L_meand")),
    list(slope_case(function(s) { s[[10]][[2]] <- s[[10]][[2]][, 1, drop = FALSE]; s }),
         shape("lnk_c")))
  for (case in cases) {
    err <- tryCatch(or_if_call(case[[1]](or_args(panel))), error = identity)
    expect_identical(class(err)[1:2], c("vask_gmm_bound_error", "vask_gmm_refusal"),
                     label = case[[2]])
    expect_identical(conditionMessage(err), case[[2]])
  }
})

test_that("an A-unit without a design row is refused wherever the slope fit needs it", {
  panel <- cp08_fixture()
  args <- or_args(panel)
  # the score visits cohort 1 only (A-units 1, 4, 7, 10); the block on the
  # control support needs the fit of A-unit 12, which has no design row
  slope <- or_slope(panel, Z = panel$Z_a[1:11, ])
  slope[[6]] <- 1L
  slope[[7]] <- slope[[7]][, 1, drop = FALSE]
  args$dimnames <- list(slope, c("a", "b"))
  expect_error(or_if_call(args),
               "Malformed arguments to `C_gmm_cp08_or_if_chunk`: A-unit outside Z_a rows.",
               fixed = TRUE, class = "vask_gmm_bound_error")
})

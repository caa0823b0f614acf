# The sparse OR influence on the bounded layout of the simulated panel.

or_sparse_args <- function(fx = sparse_fixture(), record = or_record()) {
  c(fx$args, list(record = record, max_matrix_entries = NULL))
}

test_that("sparse OR columns equal the record's formulas, with and without intercepts", {
  fx <- sparse_fixture()
  for (intercept in c(1L, 0L)) {
    args <- or_sparse_args(fx, or_record(intercept))
    out <- sparse_call("C_gmm_or_sparse_if", args)
    expect_named(out, c("phi", "status"))
    expect_identical(out$status, integer(4))
    expect_equal(out$phi, or_sparse_reference(fx$panel, args$rows, args$record),
                 tolerance = 1e-13)
  }
  # a chunk of a few rows, one of them twice
  args <- or_sparse_args(fx)
  args$rows <- c(12L, 3L, 3L, 7L)
  out <- sparse_call("C_gmm_or_sparse_if", args)
  expect_equal(out$phi, or_sparse_reference(fx$panel, args$rows, args$record),
               tolerance = 1e-13)
})

test_that("the sparse OR influence equals the cp08 OR influence chunk of the same cell", {
  fx <- sparse_fixture()
  p <- fx$panel
  sup_par <- matrix(c(0.4, 2, 1.5, 0.3, 3, 0.7, 0.2, 1.5, 1.1), 3)
  lnk_par <- matrix(c(0.2, 5, 0.3, 0.1, 2, -0.4), 3)
  # cp08: supports over gather dates (2, 4), two ragged blocks, two links
  cp <- c(p[c("y", "date_start", "post_a_index", "post_obs_index")],
          list(rows = 1:12), p[c("cohort_index", "a_index", "w")],
          list(dates = c(2L, 4L), sup = matrix(c(1L, 1L, 2L, 3L, 1L, 2L, 2L, 1L, 2L), 3),
               sup_par = sup_par,
               blk = list(c(1L, 3L, 4L), c(2L, 3L, 2L), c(0.5, -0.25, 1.5)),
               blk_par = matrix(c(0.3, 4, 99, -0.2, 3, 99), 3),
               lnk = matrix(c(1L, 1L, 3L, 2L), 2), lnk_par = lnk_par,
               dimnames = NULL, max_matrix_entries = NULL))
  # the same estimator as a frozen record: one owner without kept columns
  record <- list(1L, matrix(c(1L, 2L, 4L, 3L, 2L, 4L, 2L, 2L, 4L), 3), sup_par,
                 matrix(c(1L, 1L, 0L, 1L, 2L, 0L, 1L, 1L, 0L, 3L, 1L, 0L), 6),
                 matrix(c(1, 0.3, 4, 0, 1, -0.2, 3, 0), 4),
                 matrix(c(1L, 0L, 1L, 0L, 1L), 5), integer(0), numeric(0), numeric(0),
                 numeric(0), c(2L, 3L, 2L), c(0.5, -0.25, 1.5), integer(0), numeric(0),
                 matrix(c(1L, 1L, 1L, 2L, 3L, 1L), 3), lnk_par, numeric(0))
  for (rows in list(1:12, c(2L, 5L, 9L, 11L))) {
    cp$rows <- rows
    dense <- cp08_call("C_gmm_cp08_or_if_chunk", cp)
    args <- or_sparse_args(fx, record)
    args$rows <- rows
    sparse <- sparse_call("C_gmm_or_sparse_if", args)
    expect_identical(dense$status, integer(4))
    expect_identical(sparse$status, integer(4))
    expect_equal(sparse$phi, dense$phi, tolerance = 1e-15)
  }
})

test_that("rows without an A-unit reduce to the block value and owner term", {
  fx <- sparse_fixture()
  args <- or_sparse_args(fx)
  args$a_index[args$rows[1]] <- 0L
  panel <- fx$panel
  panel$a_index <- args$a_index
  out <- sparse_call("C_gmm_or_sparse_if", args)
  expect_identical(out$status, integer(4))
  expect_equal(out$phi, or_sparse_reference(panel, args$rows, args$record),
               tolerance = 1e-13)
})

test_that("data failures stop at the failing row with complete rows before it", {
  fx <- sparse_fixture()
  args <- or_sparse_args(fx)
  full <- sparse_call("C_gmm_or_sparse_if", args)$phi
  p <- fx$panel
  row5 <- 5L
  a <- p$a_index[row5]
  obs_at <- function(d) p$post_obs_index[p$date_start[d] + a - 1L]
  # support of row 5's cohort over 2 -> 4
  j <- which(or_record()[[2]][1, ] == p$cohort_index[row5])[1]
  bad <- args
  bad$outcomes[obs_at(4)] <- NA
  out <- sparse_call("C_gmm_or_sparse_if", bad)
  expect_identical(out$status, c(2L, 1L, j, row5))
  expect_identical(out$phi[1:4, ], full[1:4, ])
  expect_true(all(out$phi[5:12, ] == 0))
  bad$outcomes[obs_at(4)] <- 1e308
  bad$outcomes[obs_at(2)] <- -1e308
  expect_identical(sparse_call("C_gmm_or_sparse_if", bad)$status, c(3L, 1L, j, row5))
})

test_that("a non-finite output in link 3 of chunk row 5 stops there with the row's earlier links filled", {
  fx <- sparse_fixture()
  args <- or_sparse_args(fx)
  # link 3 targets support 3 (cohort 2); the chunk's fifth row is its first
  # row of cohort 2
  cohort2 <- which(fx$panel$cohort_index == 2L)
  args$rows <- c(setdiff(1:12, cohort2)[1:4], cohort2[1])
  full <- sparse_call("C_gmm_or_sparse_if", args)$phi
  bad <- args
  bad$record[[16]][2, 3] <- 1e-308
  out <- sparse_call("C_gmm_or_sparse_if", bad)
  expect_identical(out$status, c(5L, 3L, 3L, 5L))
  expect_identical(out$phi[1:4, ], full[1:4, ])
  expect_identical(out$phi[5, 1:2], full[5, 1:2])
  expect_false(is.finite(out$phi[5, 3]))
})

test_that("malformed sparse OR arguments are refused with their messages", {
  args <- or_sparse_args()
  rec <- or_record()
  with_field <- function(k, value) { r <- rec; r[k] <- list(value); r }
  m <- function(detail) sprintf("Malformed arguments to `C_gmm_or_sparse_if`: %s.", detail)
  cases <- list(
    list(set = list(post_obs_index = 1:3), message = m("empty, oversized or unequal postings")),
    list(set = list(date_bounds = 1:4),
         message = m("invalid flat-operator matrix dimensions")),
    list(set = list(source_design = matrix(1L, 2, 2)),
         message = "`source design` in `C_gmm_or_sparse_if` must be a non-object double vector."),
    list(set = list(record = rec[-1]), message = m("empty dates/design or invalid frozen operator record")),
    list(set = list(record = with_field(1, 2L)), message = m("invalid intercept flag")),
    list(set = list(record = with_field(6, matrix(integer(0), 5, 0))), message = m("empty frozen operators")),
    list(set = list(record = with_field(9, 1)), message = m("inconsistent or oversized flat operators")),
    list(set = list(date_bounds = rbind(c(1L, 0L, 0L, 0L, 0L), 2L)), message = m("date bounds outside postings")),
    list(set = list(date_bounds = rbind(rep(5L, 5), 4L)), message = m("reversed date bounds")),
    list(set = list(record = with_field(7, c(2L, 4L, 2L))), message = m("kept column outside design")),
    list(set = list(record = with_field(11, c(2L, 3L, 6L, 2L))), message = m("control position outside supports")),
    list(set = list(record = with_field(13, c(2L, 0L, 4L))), message = m("forcing position outside supports")),
    list(set = list(record = with_field(17, c(0.2, NaN, -0.5, 0.1, 0.7))), message = m("nonfinite frozen operator")),
    list(set = list(record = { r <- rec; r[[2]][3, 5] <- 6L; r }), message = m("invalid support dates")),
    list(set = list(record = { r <- rec; r[[3]][2, 2] <- 0; r }),
         message = m("nonpositive fitted rate, repeat mass or weight multiplier")),
    list(set = list(record = { r <- rec; r[[6]][2, 1] <- 3L; r }), message = m("operator span outside its flat array")),
    list(set = list(record = { r <- rec; r[[4]][6, 1] <- 2L; r }),
         message = m("block basis or score flag differs from owner")),
    list(set = list(record = { r <- rec; r[[5]][3, 1] <- 0; r }),
         message = m("empty controls or nonpositive block duration/mass")),
    list(set = list(record = { r <- rec; r[[11]][2] <- 4L; r }), message = m("control supports differ in dates")),
    list(set = list(record = { r <- rec; r[[15]][2, 1] <- 5L; r }),
         message = m("link dates or direct normalization differ from block")),
    list(set = list(w = replace(args$w, 3, -1)), message = m("invalid original frame row, cohort or weight")),
    list(set = list(source_design = replace(args$source_design, 13:24, NaN)),
         message = m("nonfinite observed target design")),
    list(set = list(source_design = replace(args$source_design, 13:24, NaN),
                    rows = which(args$cohort_index == 3L)),
         message = m("nonfinite observed outcome design")),
    list(set = list(max_matrix_entries = 200),
         message = "Sparse OR concurrent buffers exceed their explicit bound.")
  )
  expect_refusal_table("C_gmm_or_sparse_if", args, cases)
})

test_that("hostile sparse OR arguments and record fields give a result or a refusal and change nothing", {
  args <- or_sparse_args()
  snapshot <- lapply(args, function(x) x)
  expect_identical(hostile_argument_sweep("C_gmm_or_sparse_if", args), character(0))
  integers <- names(args)[vapply(args, is.integer, logical(1))]
  expect_identical(hostile_element_sweep("C_gmm_or_sparse_if", args, integers,
                                         c("outcomes", "w", "source_design")),
                   character(0))
  expect_identical(sparse_record_sweep("C_gmm_or_sparse_if", args), character(0))
  expect_identical(args, snapshot)
})

test_that("the sparse OR influence is the derivative of the OR effect in each unit's weight", {
  fx <- sparse_fixture()
  p <- fx$panel
  fit <- or_effect(p)
  args <- or_sparse_args(fx, or_effect_record(fit))
  out <- sparse_call("C_gmm_or_sparse_if", args)
  expect_identical(out$status, integer(4))
  derivative <- weight_derivative(p, or_effect)
  expect_true(any(abs(derivative) > 0.01))
  expect_equal(out$phi[, 1], derivative, tolerance = 1e-7)
})

# The separate complete-panel influence on the balanced layout of the
# simulated panel.

test_that("complete-panel columns equal the record's formulas in both modes", {
  p <- cp08_fixture()
  for (mode in 0:1) {
    args <- complete_args(p, complete_record(mode))
    out <- sparse_call("C_gmm_separate_complete_if", args)
    expect_named(out, c("phi", "status"))
    expect_identical(out$status, integer(4))
    expect_equal(out$phi, complete_reference(p, args$rows, args$dates, args$record),
                 tolerance = 1e-13)
    args$rows <- c(9L, 2L, 2L, 11L)
    out <- sparse_call("C_gmm_separate_complete_if", args)
    expect_equal(out$phi, complete_reference(p, args$rows, args$dates, args$record),
                 tolerance = 1e-13)
  }
})

test_that("the complete-panel influence equals the sparse OR influence on a balanced panel", {
  fx <- sparse_fixture()
  p <- fx$panel
  cr <- complete_record(0L)
  cr[[9]][1, ] <- 0  # no model offset: the sparse record carries none
  # the same outcome regression as a frozen OR record: one block on control
  # support 2 (cohort 3) with unit weight multipliers and no forcing
  record <- list(1L, matrix(c(1L, 2L, 4L, 3L, 2L, 4L, 2L, 2L, 4L), 3),
                 matrix(c(0.4, 2, 1, 0.3, 3, 1, 0.2, 1.5, 1), 3),
                 matrix(c(1L, 1L, 2L, 1L, 1L, 1L), 6), matrix(cr[[3]], 4),
                 matrix(c(1L, 2L, 1L, 0L, 1L), 5), cr[[4]], cr[[5]], c(0, 0), cr[[6]],
                 2L, 0, integer(0), numeric(0),
                 matrix(c(1L, 1L, 1L, 1L, 3L, 3L), 3),
                 matrix(c(cr[[9]][2, 1], cr[[9]][3, 1], 0, cr[[9]][2, 2], cr[[9]][3, 2], 0), 3),
                 cr[[10]])
  cr[[16]] <- c(1L, 2L)
  for (rows in list(seq_along(p$cohort_index), c(3L, 8L, 10L))) {
    args <- complete_args(p, cr)
    args$rows <- rows
    complete <- sparse_call("C_gmm_separate_complete_if", args)
    sparse_args <- c(fx$args, list(record = record, max_matrix_entries = NULL))
    sparse_args$rows <- rows
    sparse <- sparse_call("C_gmm_or_sparse_if", sparse_args)
    expect_identical(complete$status, integer(4))
    expect_identical(sparse$status, integer(4))
    expect_equal(complete$phi, sparse$phi, tolerance = 1e-13)
  }
})

test_that("a row missing a gather date fails at layer 1 even when no link needs it", {
  p <- cp08_fixture()
  args <- complete_args(p)
  args$dates <- c(2L, 4L, 5L)  # column 3 is read by no block
  row <- 4L
  slot <- cp08_slot(p, row, 5L)
  bad <- args
  bad$post_obs_index[slot] <- NA
  out <- sparse_call("C_gmm_separate_complete_if", bad)
  expect_identical(out$status, c(2L, 1L, 3L, row))
  full <- sparse_call("C_gmm_separate_complete_if", args)$phi
  expect_identical(out$phi[1:3, ], full[1:3, ])
  bad <- args
  bad$post_a_index[slot] <- 99L
  expect_identical(sparse_call("C_gmm_separate_complete_if", bad)$status, c(1L, 1L, 3L, row))
})

test_that("mode 0 rows of no control or target cohort reduce to the block offset", {
  p <- cp08_fixture()
  rec <- complete_record(0L)
  rec[[8]][4, 2] <- 1L  # both models target cohort 1: cohort 2 rows need no block
  args <- complete_args(p, rec)
  out <- sparse_call("C_gmm_separate_complete_if", args)
  rows2 <- p$cohort_index == 2L
  expected <- -(-rec[[9]][1, rec[[16]]] + (0 - rec[[3]][4]) / rec[[3]][3])
  for (l in seq_along(rec[[16]])) expect_identical(out$phi[rows2, l], rep(expected[l], sum(rows2)))
})

test_that("non-finite residuals and outputs are reported in the status", {
  p <- cp08_fixture()
  args <- complete_args(p, complete_record(1L))
  bad <- args
  bad$record[[15]][1] <- 1e308
  bad$record[[15]][2] <- 0
  bad$source_design[, 1] <- 1e10  # eta overflows for every at-risk row
  expect_identical(sparse_call("C_gmm_separate_complete_if", bad)$status, c(9L, 3L, 1L, 1L))
  bad <- args
  bad$w[] <- 1e308
  bad$y <- bad$y * 1e300
  status <- sparse_call("C_gmm_separate_complete_if", bad)$status
  expect_identical(status[1:2], c(9L, 2L))
  bad <- complete_args(p, complete_record(0L))
  bad$record[[9]][3, ] <- 1e-320
  expect_identical(sparse_call("C_gmm_separate_complete_if", bad)$status[1:3], c(5L, 4L, 1L))
})

test_that("malformed complete-panel arguments are refused with their messages", {
  args <- complete_args(record = complete_record(1L))
  rec <- args$record
  set <- function(k, value) { r <- rec; r[k] <- list(value); r }
  m <- function(detail) sprintf("Malformed arguments to `C_gmm_separate_complete_if`: %s.", detail)
  cases <- list(
    list(set = list(record = rec[-16]), message = m("expected sixteen frozen operator fields")),
    list(set = list(record = set(1, 2L)), message = m("invalid mode")),
    list(set = list(source_design = 1:4),
         message = "`source design` in `C_gmm_separate_complete_if` must be a non-object double vector."),
    list(set = list(record = set(3, matrix(1, 3, 1))), message = m("invalid flat-operator matrix dimensions")),
    list(set = list(record = set(1, 0L)), message = m("empty or inconsistent fixed operators")),
    list(set = list(record = set(5, 1)), message = m("local coefficient lengths differ")),
    list(set = list(record = set(16, integer(0))), message = m("invalid treatment or output width")),
    list(set = list(record = set(11, 1)), message = m("treatment operator lengths differ")),
    list(set = list(record = set(4, c(2L, 4L))), message = m("kept column outside frame design")),
    list(set = list(record = set(7, 0L)), message = m("invalid control cohort")),
    list(set = list(record = set(13, c(1L, NA, 2L, 3L))), message = m("invalid risk cohort")),
    list(set = list(record = set(14, c(1L, 9L))), message = m("treatment column outside frame design")),
    list(set = list(record = set(16, c(1L, 3L, 1L))), message = m("link model outside frozen models")),
    list(set = list(record = set(10, c(0.2, 0.3, NA, 0.1))), message = m("nonfinite frozen operator")),
    list(set = list(record = { r <- rec; r[[2]][2, 1] <- 3L; r }), message = m("block endpoint outside gather dates")),
    list(set = list(record = { r <- rec; r[[2]][4, 1] <- 3L; r }), message = m("operator span outside its flat array")),
    list(set = list(record = { r <- rec; r[[3]][3, 1] <- 0; r }),
         message = m("nonpositive duration, mass or empty controls")),
    list(set = list(record = { r <- rec; r[[8]][1, 2] <- 2L; r }), message = m("model block outside frozen blocks")),
    list(set = list(record = { r <- rec; r[[8]][4, 1] <- 0L; r }), message = m("invalid target cohort")),
    list(set = list(record = { r <- rec; r[[8]][3, 1] <- 3L; r }), message = m("model family outside frozen families")),
    list(set = list(record = { r <- rec; r[[9]][7, 2] <- -1; r }), message = m("nonpositive direct normalization")),
    list(set = list(record = { r <- rec; r[[12]][2, 1] <- 1L; r }), message = m("incomplete treatment risk set")),
    list(set = list(a_index = replace(args$a_index, 1, 0L)),
         message = m("invalid complete frame row, cohort or weight")),
    list(set = list(source_design = replace(args$source_design, 13:24, NaN)),
         message = m("nonfinite source treatment design")),
    list(set = list(source_design = replace(args$source_design, 25:36, NaN)),
         message = m("nonfinite source outcome design")),
    list(set = list(max_matrix_entries = 1100),
         message = "Separate complete concurrent buffers exceed their explicit bound.")
  )
  expect_refusal_table("C_gmm_separate_complete_if", args, cases)
})

test_that("hostile complete-panel arguments and record fields give a result or a refusal and change nothing", {
  for (mode in 0:1) {
    args <- complete_args(record = complete_record(mode))
    snapshot <- args
    expect_identical(hostile_argument_sweep("C_gmm_separate_complete_if", args), character(0))
    integers <- names(args)[vapply(args, is.integer, logical(1))]
    expect_identical(hostile_element_sweep("C_gmm_separate_complete_if", args, integers,
                                           c("y", "w", "source_design")),
                     character(0))
    expect_identical(sparse_record_sweep("C_gmm_separate_complete_if", args), character(0))
    expect_identical(args, snapshot)
  }
})

# The separate sparse DR influence on the bounded layout of the simulated
# panel, and its agreement with the complete-panel influence.

test_that("separate sparse DR columns equal the formulas and are scattered by link order", {
  fx <- sparse_fixture()
  for (intercept in c(1L, 0L)) {
    args <- separate_args(fx, separate_records(intercept))
    out <- sparse_call("C_gmm_dr_separate_sparse_if", args)
    expect_named(out, c("phi", "status"))
    expect_identical(out$status, integer(4))
    expect_equal(out$phi, separate_reference(fx$panel, args$rows, args$descriptors,
                                             args$operators), tolerance = 1e-13)
    expect_identical(out$phi[, 3], out$phi[, 1])
  }
  args <- separate_args(fx)
  args$rows <- c(10L, 1L, 1L, 6L)
  args$a_index[6] <- 0L
  panel <- fx$panel
  panel$a_index <- args$a_index
  out <- sparse_call("C_gmm_dr_separate_sparse_if", args)
  expect_equal(out$phi, separate_reference(panel, args$rows, args$descriptors, args$operators),
               tolerance = 1e-13)
})

test_that("the complete-panel influence equals the separate sparse one on a balanced panel", {
  fx <- sparse_fixture()
  rec <- separate_records()
  rec$descriptors[[3]][3, ] <- 1
  rec$descriptors[[12]][] <- 0
  rec$operators$prop_up[] <- 0
  rec$operators$or_up[] <- 0
  complete_record <- complete_from_separate(rec$descriptors, rec$operators)
  for (rows in list(seq_along(fx$args$rows), c(12L, 4L, 7L))) {
    args <- separate_args(fx, rec)
    args$rows <- rows
    sparse <- sparse_call("C_gmm_dr_separate_sparse_if", args)
    cargs <- complete_args(fx$panel, complete_record)
    cargs$rows <- rows
    complete <- sparse_call("C_gmm_separate_complete_if", cargs)
    expect_identical(sparse$status, integer(4))
    expect_identical(complete$status, integer(4))
    expect_true(all(sparse$phi != 0))
    expect_equal(complete$phi, sparse$phi, tolerance = 1e-13)
  }
})

test_that("non-finite linear predictors and model values are reported in the status", {
  fx <- sparse_fixture()
  p <- fx$panel
  args <- separate_args(fx)
  # model 1 comes first in block order; its first posted row is row 1
  bad <- args
  bad$descriptors[[10]][, 1] <- c(NaN, 0)
  expect_identical(sparse_call("C_gmm_dr_separate_sparse_if", bad)$status, c(27L, 2L, 1L, 1L))
  bad <- args
  bad$operators$eta[, 3] <- c(1e308, 1e308)
  status <- sparse_call("C_gmm_dr_separate_sparse_if", bad)$status
  expect_identical(status[1:3], c(7L, 2L, 3L))
  out <- sparse_call("C_gmm_dr_separate_sparse_if", bad)
  expect_true(all(out$phi == 0))
  bad <- args
  bad$source_design[, 2] <- Inf
  expect_identical(sparse_call("C_gmm_dr_separate_sparse_if", bad)$status[1:3], c(7L, 2L, 1L))
})

test_that("missing outcomes and overflowing differences stop at the rate pass", {
  fx <- sparse_fixture()
  p <- fx$panel
  args <- separate_args(fx)
  row <- which(p$cohort_index == 2L)[2]
  a <- p$a_index[row]
  obs <- args$post_obs_index[args$post_a_index == a]
  bad <- args
  bad$outcomes[obs[4]] <- NaN
  expect_identical(sparse_call("C_gmm_dr_separate_sparse_if", bad)$status, c(2L, 1L, 3L, row))
  bad$outcomes[obs[4]] <- 1e308
  bad$outcomes[obs[2]] <- -1e308
  expect_identical(sparse_call("C_gmm_dr_separate_sparse_if", bad)$status, c(3L, 1L, 3L, row))
})

test_that("malformed descriptors and V11 operators are refused with their messages", {
  args <- separate_args()
  d <- args$descriptors
  v <- args$operators
  m <- function(detail) sprintf("Malformed arguments to `C_gmm_dr_separate_sparse_if`: %s.", detail)
  with_d <- function(k, value) { x <- d; x[k] <- list(value); x }
  with_v <- function(name, value) { x <- v; x[[name]] <- value; x }
  renamed <- v
  names(renamed)[11] <- "q"
  cases <- list(
    list(set = list(descriptors = d[-13]), message = m("invalid sparse projected descriptor record")),
    list(set = list(date_bounds = matrix(integer(0), 2, 0)), message = m("invalid sparse projected descriptor record")),
    list(set = list(descriptors = with_d(1, NA_integer_)), message = m("invalid intercept flag")),
    list(set = list(descriptors = with_d(3, matrix(1, 3, 2))), message = m("invalid flat-operator matrix dimensions")),
    list(set = list(descriptors = with_d(7, c(0.4, -0.7))), message = m("invalid local coefficient/model dimensions")),
    list(set = list(descriptors = with_d(13, integer(0))), message = m("invalid local coefficient/model dimensions")),
    list(set = list(descriptors = with_d(11, matrix(1, 4, 2))), message = m("invalid flat-operator matrix dimensions")),
    list(set = list(operators = renamed), message = m("V11 field layout differs from its issued plan")),
    list(set = list(operators = unname(v)), message = m("V11 field layout differs from its issued plan")),
    list(set = list(operators = v[1:33]), message = m("V11 field layout differs from its issued plan")),
    list(set = list(operators = with_v("p", 2L)), message = m("V11 field length differs")),
    list(set = list(operators = with_v("block_start", c(1L, 3L))), message = m("V11 field length differs")),
    list(set = list(operators = with_v("link_order", integer(0))), message = m("invalid output width")),
    list(set = list(descriptors = with_d(6, c(2L, 4L, 2L))), message = m("local column outside source design")),
    list(set = list(descriptors = with_d(13, c(1L, 0L))), message = m("treatment column outside source design")),
    list(set = list(descriptors = with_d(9, c(1L, 3L, 1L))), message = m("model outside local blocks")),
    list(set = list(operators = with_v("model_order", c(1L, 4L, 2L))), message = m("model order outside requested models")),
    list(set = list(operators = with_v("link_order", c(3L, 1L, 5L, 2L))), message = m("link order outside output")),
    list(set = list(operators = with_v("control_pos", c(2, 2.5))), message = m("V11 position outside its source index")),
    list(set = list(date_bounds = rbind(c(1L, 2L, 3L, 4L, 0L), c(1L, 2L, 3L, 4L, 7L))),
         message = m("date bounds outside postings")),
    list(set = list(descriptors = { x <- d; x[[2]][1, 2] <- NA; x }), message = m("invalid support cohort")),
    list(set = list(descriptors = { x <- d; x[[2]][3, 2] <- 6L; x }), message = m("support date outside gather")),
    list(set = list(descriptors = { x <- d; x[[3]][2, 3] <- 0; x }), message = m("zero or nonfinite support divisor")),
    list(set = list(descriptors = { x <- d; x[[3]][2, 1] <- Inf; x }), message = m("zero or nonfinite support divisor")),
    list(set = list(operators = with_v("p", c(2L, 2L))), message = m("local basis differs from V11 owner")),
    list(set = list(operators = with_v("block_start", c(1, 2.5))), message = m("noninteger V11 offset")),
    list(set = list(operators = with_v("link_start", c(1, 4, 2.5))), message = m("noninteger V11 offset")),
    list(set = list(operators = with_v("control_count", c(1L, 2L))), message = m("operator span outside its flat array")),
    list(set = list(operators = with_v("model_order", c(1L, 2L, 3L))),
         message = m("model order differs from its frozen outcome owner")),
    list(set = list(operators = with_v("link_start", c(2, 4, 3))),
         message = m("V11 link/support spans are not the original partition")),
    list(set = list(operators = { x <- with_v("support_count", c(3L, 1L, 2L)); x$support_start <- c(1, 6, 4); x }),
         message = m("empty actual model risk set")),
    list(set = list(operators = with_v("link_count", c(2L, 0L, 1L))),
         message = m("V11 model/link spans do not cover requested outputs")),
    list(set = list(operators = with_v("model_order", c(1L, 1L, 2L))),
         message = m("V11 link/support spans are not the original partition")),
    list(set = list(w = replace(args$w, 2, NA)), message = m("invalid source F row/cohort/weight")),
    list(set = list(max_matrix_entries = 250),
         message = "Projected separate DR concurrent buffers exceed their explicit bound.")
  )
  expect_refusal_table("C_gmm_dr_separate_sparse_if", args, cases)
})

test_that("a link order naming one output column twice is refused", {
  args <- separate_args()
  args$operators$link_order <- c(3L, 1L, 3L, 2L)
  expect_refusal(sparse_call("C_gmm_dr_separate_sparse_if", args),
                 "Malformed arguments to `C_gmm_dr_separate_sparse_if`: duplicate link order.",
                 "vask_gmm_bound_error")
})

test_that("hostile separate sparse DR arguments, descriptors and V11 fields give a result or a refusal and change nothing", {
  args <- separate_args()
  snapshot <- args
  expect_identical(hostile_argument_sweep("C_gmm_dr_separate_sparse_if", args), character(0))
  integers <- names(args)[vapply(args, is.integer, logical(1))]
  expect_identical(hostile_element_sweep("C_gmm_dr_separate_sparse_if", args, integers,
                                         c("outcomes", "w", "source_design")),
                   character(0))
  expect_identical(sparse_record_sweep("C_gmm_dr_separate_sparse_if", args, "descriptors"),
                   character(0))
  expect_identical(sparse_record_sweep("C_gmm_dr_separate_sparse_if", args, "operators"),
                   character(0))
  expect_identical(args, snapshot)
})

test_that("the separate DR influence is the derivative of the DR effect in each unit's weight", {
  fx <- sparse_fixture()
  p <- fx$panel
  fit <- dr_effect(p)
  records <- dr_effect_records(fit)
  out <- sparse_call("C_gmm_dr_separate_sparse_if", separate_args(fx, records))
  expect_identical(out$status, integer(4))
  derivative <- weight_derivative(p, dr_effect)
  expect_true(any(abs(derivative) > 0.01))
  expect_equal(out$phi[, 1], derivative, tolerance = 1e-6)
  # the complete-panel kernel gives the same influence
  complete <- sparse_call("C_gmm_separate_complete_if",
                          complete_args(p, complete_from_separate(records$descriptors,
                                                                  records$operators)))
  expect_identical(complete$status, integer(4))
  expect_equal(complete$phi[, 1], derivative, tolerance = 1e-6)
})

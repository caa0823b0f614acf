test_that("two passes over several batches give the weighted mean and scatter computed in R", {
  fx <- if_fixture()
  run <- two_pass_run(fx$psi, fx$w, c(7L, 1L, 10L, 5L))
  ref <- reference_moments(fx$psi, fx$w)

  expect_equal(run$weighted_sum, ref$weighted_sum, tolerance = 1e-13)
  expect_equal(run$raw_sum, ref$raw_sum, tolerance = 1e-13)
  expect_equal(run$mean, ref$mean, tolerance = 1e-13)
  expect_equal(run$S, ref$S, tolerance = 1e-13, ignore_attr = TRUE)
  # Pass-1 sums take the link names from the columns of psi.
  expect_identical(names(run$weighted_sum), colnames(fx$psi))
  expect_identical(names(run$raw_sum), colnames(fx$psi))
})

test_that("counts carry emitted units, positive-weight units and weight total across batches", {
  fx <- if_fixture()
  sizes <- c(7L, 1L, 10L, 5L)
  run <- two_pass_run(fx$psi, fx$w, sizes, no = 30)
  ends <- cumsum(sizes)
  for (i in seq_along(sizes)) {
    rows <- seq_len(ends[i])
    expect_identical(run$counts1[[i]][1:3],
                     c(ends[i], 30, sum(fx$w[rows] > 0)))
    expect_equal(run$counts1[[i]][4], sum(fx$w[rows]), tolerance = 1e-14)
    # Pass 2 recounts the units but leaves npos and sum_w as pass 1 left them.
    expect_identical(run$counts2[[i]],
                     c(ends[i], run$counts1[[4]][2:4]))
  }
})

test_that("splitting the rows into other batches changes no bit of the results", {
  fx <- if_fixture()
  one <- two_pass_run(fx$psi, fx$w, 23L)
  many <- two_pass_run(fx$psi, fx$w, c(1L, 4L, 4L, 13L, 1L))
  expect_identical(many[c("weighted_sum", "raw_sum", "S")],
                   one[c("weighted_sum", "raw_sum", "S")])
})

test_that("the weighted twin's modes 1 and 2 reproduce the validated passes bit for bit", {
  fx <- if_fixture()
  sizes <- c(7L, 1L, 10L, 5L)
  gmm <- two_pass_run(fx$psi, fx$w, sizes)
  twin <- two_pass_run(fx$psi, fx$w, sizes, style = "vask")
  expect_identical(twin$weighted_sum, unname(gmm$weighted_sum))
  expect_identical(twin$raw_sum, unname(gmm$raw_sum))
  expect_identical(twin$S, gmm$S)
  expect_identical(twin$counts1, gmm$counts1)
  expect_identical(twin$counts2, gmm$counts2)
  # Also when the running S is not symmetric.
  S0 <- matrix(c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16) / 7, 4, 4)
  rows <- 1:6
  counts <- c(0, 23, 0, 0)
  expect_identical(
    weighted_batch(2L, fx$psi[rows, ], fx$w[rows], rep(FALSE, 6), counts, NULL,
                   NULL, gmm$mean, S0)$S,
    unit_batch(2L, fx$psi[rows, ], fx$w[rows], counts = counts,
               psi_mean = unname(gmm$mean), S = S0)$S)
})

test_that("a zero weight adds its row to raw_sum only and is not counted positive", {
  psi <- matrix(c(1, 2, 10, 20), 2, 2)
  r <- unit_batch(1L, psi, c(3, 0), counts = c(0, 2, 0, 0),
                  weighted_sum = c(0, 0), raw_sum = c(0, 0))
  expect_identical(r$counts, c(2, 2, 1, 3))
  expect_identical(r$weighted_sum, c(3, 30))
  expect_identical(r$raw_sum, c(3, 30))
  # A zero-weight row adds nothing to the scatter either.
  S <- unit_batch(2L, psi, c(3, 0), counts = c(0, 2, 1, 3), psi_mean = c(0, 0),
                  S = matrix(0, 2, 2))$S
  expect_identical(S, 3 * tcrossprod(psi[1, ]))
})

test_that("pass-1 sums keep their own names and pass 2 keeps the dimnames of S", {
  fx <- if_fixture(n = 5L, J = 2L)
  ws <- c(a = 0, b = 0)
  r <- unit_batch(1L, fx$psi, fx$w, counts = c(0, 5, 0, 0), weighted_sum = ws,
                  raw_sum = c(0, 0))
  expect_identical(names(r$weighted_sum), c("a", "b"))
  expect_identical(names(r$raw_sum), colnames(fx$psi))
  dn <- list(c("a", "b"), c("c", "d"))
  S <- matrix(0, 2, 2, dimnames = dn)
  r <- unit_batch(2L, fx$psi, fx$w, counts = c(0, 5, 0, 0), psi_mean = c(0, 0),
                  S = S)
  expect_identical(dimnames(r$S), dn)
  expect_named(r, c("counts", "S"))
})

test_that("pass 2 accepts npos above nout as long as it stays within no", {
  psi <- matrix(1, 1, 1)
  r <- unit_batch(2L, psi, 1, counts = c(0, 3, 3, 1), psi_mean = 0,
                  S = matrix(0, 1, 1))
  expect_identical(r$counts, c(1, 3, 3, 1))
})

# A 4 x 3 batch: pass 1 and pass 2 arguments that are accepted as they stand.
base_pass1 <- function() {
  list(pass = 1L, psi = matrix(as.numeric(1:12), 4, 3), w = c(1, 0, 2, 0.5),
       flags = rep(FALSE, 4), counts = c(0, 4, 0, 0), weighted_sum = rep(0, 3),
       raw_sum = rep(0, 3), psi_mean = NULL, S = NULL, budget = 1e6)
}
base_pass2 <- function() {
  a <- base_pass1()
  a[c("pass", "counts", "weighted_sum", "raw_sum", "psi_mean", "S")] <-
    list(2L, c(0, 4, 3, 3.5), NULL, NULL, c(2, 6, 10), matrix(0, 3, 3))
  a
}
with_args <- function(base, ...) {
  change <- list(...)
  base[names(change)] <- change
  base
}
call_batch <- function(a) {
  .Call(vask:::C_gmm_if_unit_batch, a$pass, a$psi, a$w, a$flags, a$counts,
        a$weighted_sum, a$raw_sum, a$psi_mean, a$S, a$budget)
}

test_that("the base arguments of the refusal table are accepted and left unchanged", {
  p1 <- base_pass1()
  p2 <- base_pass2()
  expect_type(call_batch(p1), "list")
  expect_type(call_batch(p2), "list")
  expect_identical(p1, base_pass1())
  expect_identical(p2, base_pass2())
})

test_that("malformed arguments are refused in validation order with their message and class", {
  p1 <- base_pass1()
  p2 <- base_pass2()
  bound <- "vask_gmm_bound_error"
  accuracy <- "vask_gmm_accuracy_error"
  replay <- "vask_gmm_replay_error"
  budget_msg <- "`max_matrix_entries` must be an explicit finite integer bound in [1, 2^53 - 1]."
  counts_msg <- "Invalid `counts` state in `C_gmm_if_unit_batch`."
  cases <- list(
    list(with_args(p1, budget = NULL), budget_msg, bound),
    list(with_args(p1, budget = 0), budget_msg, bound),
    # The budget is read before anything else is looked at.
    list(with_args(p1, budget = NULL, pass = 3L), budget_msg, bound),
    list(with_args(p1, pass = 3L),
         "`pass` in `C_gmm_if_unit_batch` must be integer 1L or 2L.", bound),
    list(with_args(p1, pass = 1),
         "`pass` in `C_gmm_if_unit_batch` must be integer 1L or 2L.", bound),
    list(with_args(p1, pass = NA_integer_),
         "`pass` in `C_gmm_if_unit_batch` must be integer 1L or 2L.", bound),
    list(with_args(p1, pass = matrix(1L)),
         "`pass` in `C_gmm_if_unit_batch` must be integer 1L or 2L.", bound),
    list(with_args(p1, psi = matrix(1:12, 4)),
         "`psi` must be a non-object double matrix.", accuracy),
    list(with_args(p1, psi = as.numeric(1:12)),
         "`psi` must have a 2D integer `dim` attribute.", accuracy),
    list(with_args(p1, psi = matrix(0, 0, 3)),
         "`psi` must have positive finite matrix dimensions.", bound),
    list(with_args(p1, w = 1:4),
         "`w` must be a non-object atomic double vector.", accuracy),
    list(with_args(p1, w = c(1, 1, 1)),
         "`w` length in `C_gmm_if_unit_batch` must equal `nrow(psi)`.", bound),
    list(with_args(p1, flags = c(0L, 0L, 0L, 0L)),
         "`flags` in `C_gmm_if_unit_batch` must be a non-object logical vector.",
         accuracy),
    list(with_args(p1, flags = NULL),
         "`flags` in `C_gmm_if_unit_batch` must be a non-object logical vector.",
         accuracy),
    list(with_args(p1, flags = matrix(FALSE, 2, 2)),
         "`flags` in `C_gmm_if_unit_batch` must be a non-object logical vector.",
         accuracy),
    list(with_args(p1, flags = rep(FALSE, 5)),
         "`flags` length in `C_gmm_if_unit_batch` must equal `nrow(psi)`.", bound),
    list(with_args(p1, counts = c(0, 4, 0)),
         "`counts` in `C_gmm_if_unit_batch` must have length 4 (`c(nout, no, npos, sum_w)`).",
         bound),
    list(with_args(p1, budget = 11),
         "Allocation for psi (12 entries) exceeds explicit `max_matrix_entries` (11).",
         bound),
    list(with_args(p1, budget = 39),
         "Allocation for unit batch pass-1 simultaneous buffers (40 entries) exceeds explicit `max_matrix_entries` (39).",
         bound),
    list(with_args(p2, budget = 51),
         "Allocation for unit batch pass-2 simultaneous buffers (52 entries) exceeds explicit `max_matrix_entries` (51).",
         bound),
    list(with_args(p1, psi_mean = c(0, 0, 0)),
         "Pass 1 of `C_gmm_if_unit_batch` requires `psi_mean` and `S` to be NULL.",
         bound),
    list(with_args(p1, raw_sum = c(0, 0)),
         "`weighted_sum` and `raw_sum` lengths in `C_gmm_if_unit_batch` must equal `ncol(psi)`.",
         bound),
    list(with_args(p1, weighted_sum = 1:3),
         "`weighted_sum` must be a non-object atomic double vector.", accuracy),
    list(with_args(p2, raw_sum = c(0, 0, 0)),
         "Pass 2 of `C_gmm_if_unit_batch` requires `weighted_sum` and `raw_sum` to be NULL.",
         bound),
    list(with_args(p2, psi_mean = c(0, 0)),
         "`psi_mean` length in `C_gmm_if_unit_batch` must equal `ncol(psi)`.", bound),
    list(with_args(p2, S = matrix(0, 3, 2)),
         "`S` dimensions in `C_gmm_if_unit_batch` must be `ncol(psi) x ncol(psi)`.",
         bound),
    list(with_args(p1, w = c(1, -1, 1, 1)), "Invalid replay weights.", replay),
    list(with_args(p2, w = c(1, NaN, 1, 1)), "Invalid replay weights.", replay),
    list(with_args(p1, w = c(1, Inf, 1, 1)), "Invalid replay weights.", replay),
    # Weights are checked before flags, flags before counts.
    list(with_args(p1, w = c(-1, 1, 1, 1), flags = c(NA, FALSE, FALSE, FALSE)),
         "Invalid replay weights.", replay),
    list(with_args(p1, flags = c(FALSE, NA, FALSE, FALSE), counts = c(0, 0, 0, 0)),
         "`flags` in `C_gmm_if_unit_batch` cannot contain NA.", bound),
    list(with_args(p1, counts = c(2.5, 4, 0, 0)), counts_msg, bound),
    list(with_args(p1, counts = c(1, 4, 2, 0)), counts_msg, bound),
    list(with_args(p1, counts = c(0, 0, 0, 0)), counts_msg, bound),
    list(with_args(p1, counts = c(5, 4, 0, 0)), counts_msg, bound),
    list(with_args(p1, counts = c(0, 2^31, 0, 0)), counts_msg, bound),
    list(with_args(p1, counts = c(0, 4, 0, -1)), counts_msg, bound),
    list(with_args(p1, counts = c(0, 4, 0, NaN)), counts_msg, bound),
    list(with_args(p1, counts = c(NA, 4, 0, 0)), counts_msg, bound),
    list(with_args(p2, counts = c(0, 4, 5, 0)), counts_msg, bound),
    # Counts are checked before the running sums.
    list(with_args(p1, counts = c(-1, 4, 0, 0), raw_sum = c(0, Inf, 0)),
         counts_msg, bound),
    list(with_args(p1, weighted_sum = c(0, NA, 0)),
         "Replay mean/weight accumulation overflowed.", replay),
    list(with_args(p1, raw_sum = c(0, 0, -Inf)),
         "Replay mean/weight accumulation overflowed.", replay),
    list(with_args(p2, psi_mean = c(0, NaN, 0), S = matrix(Inf, 3, 3)),
         "Replay mean overflowed.", replay),
    list(with_args(p2, S = matrix(c(0, 0, Inf, rep(0, 6)), 3, 3)),
         "Replay covariance overflowed.", replay)
  )
  for (case in cases) {
    expect_refusal(call_batch(case[[1]]), case[[2]], case[[3]])
  }
})

test_that("replay failures found while walking the rows are refused in row order", {
  p1 <- base_pass1()
  p2 <- base_pass2()
  replay <- "vask_gmm_replay_error"
  inf_row3 <- p1$psi
  inf_row3[3, 2] <- Inf
  flag2 <- c(FALSE, TRUE, FALSE, FALSE)
  flag3 <- c(FALSE, FALSE, TRUE, FALSE)
  huge <- matrix(1e308, 4, 3)
  cases <- list(
    list(with_args(p1, counts = c(0, 3, 0, 0)),
         "Replay exceeds declared output count."),
    list(with_args(p2, counts = c(1, 4, 3, 3.5)),
         "Replay exceeds declared output count."),
    list(with_args(p1, psi = inf_row3), "Cluster sum overflowed."),
    list(with_args(p2, psi = inf_row3), "Cluster sum overflowed."),
    list(with_args(p1, flags = flag2), "Closed cluster reappeared."),
    list(with_args(p2, flags = flag2), "Replay output metadata changed."),
    # An earlier closed unit is met before a later non-finite row ...
    list(with_args(p1, psi = inf_row3, flags = flag2), "Closed cluster reappeared."),
    # ... and within one row the non-finite value is found before the flag.
    list(with_args(p1, psi = inf_row3, flags = flag3), "Cluster sum overflowed."),
    # The declared total is exhausted before the fourth row is looked at.
    list(with_args(p1, counts = c(0, 3, 0, 0), psi = {
      x <- p1$psi; x[4, 1] <- NaN; x
    }), "Replay exceeds declared output count."),
    list(with_args(p1, psi = huge, w = c(2, 2, 2, 2)),
         "Replay mean/weight accumulation overflowed."),
    list(with_args(p1, psi = huge, w = c(0, 0, 0, 0)),
         "Replay mean/weight accumulation overflowed."),
    list(with_args(p1, w = c(1.5e308, 1.5e308, 0, 0)),
         "Replay mean/weight accumulation overflowed."),
    list(with_args(p2, psi = matrix(1e200, 4, 3)), "Replay covariance overflowed.")
  )
  for (case in cases) {
    expect_refusal(call_batch(case[[1]]), case[[2]], replay)
  }
})

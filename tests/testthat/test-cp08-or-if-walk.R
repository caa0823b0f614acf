# The OR influence chunk when every support shares one pair of gather dates
# and names its own cohort (the usual shape: one (s, t) pair, one support
# per cohort): the support check walks the chunk once. Appending a copy of
# the first support (same cohort, dates and parameters) makes the kernel
# check support by support instead, and the copy reads no cell of its own,
# so both calls must answer identically, in success and in every failure.
walk_args <- function(panel = cp08_fixture()) {
  c(panel[c("y", "date_start", "post_a_index", "post_obs_index",
            "cohort_index", "a_index", "w")],
    list(rows = 1:12, dates = c(2L, 4L),
         sup = matrix(c(1L, 1L, 2L, 2L, 1L, 2L, 3L, 1L, 2L), 3),
         sup_par = matrix(c(0.1, 2, 1.5, 0.2, 3, 0.7, 0, 1, 1), 3),
         blk = 3L, blk_par = matrix(c(0.3, 4, 0.5), 3),
         lnk = matrix(c(1L, 1L, 2L, 1L), 2),
         lnk_par = matrix(c(0.2, 5, 0.3, 0.1, 2, -0.4), 3),
         dimnames = NULL, max_matrix_entries = NULL))
}

with_copied_support <- function(args) {
  args$sup <- cbind(args$sup, args$sup[, 1])
  args$sup_par <- cbind(args$sup_par, args$sup_par[, 1])
  args
}

expect_walk_matches_checks <- function(args, label) {
  walked <- or_if_call(args)
  checked <- or_if_call(with_copied_support(args))
  expect_identical(walked, checked, label = label)
  walked
}

test_that("one walk over the chunk equals the check support by support", {
  panel <- cp08_fixture()
  args <- walk_args(panel)
  out <- expect_walk_matches_checks(args, "all rows")
  expect_identical(out$status, integer(4))
  expect_identical(out$counts, c(24, 24, 2, 24))
  expect_equal(out$phi, or_reference_of(args, panel = panel), tolerance = 1e-14)

  args$rows <- c(12L, 3L, 5L, 5L, 8L)
  out <- expect_walk_matches_checks(args, "some rows, one repeated")
  expect_identical(out$status, integer(4))
  expect_equal(out$phi, or_reference_of(args, panel = panel), tolerance = 1e-14)
})

test_that("a failing row sends the walk back to the check support by support", {
  base <- cp08_fixture()
  obs_at <- function(p, row, d) p$post_obs_index[cp08_slot(p, row, d)]
  r_control <- or_row_of(base, 3L, 3L)
  r_late <- or_row_of(base, 2L, 2L)
  r_treated <- or_row_of(base, 1L, 4L)
  cases <- list(
    list(name = "no posting of a control row at date 4",
         edit = function(p) { p$post_a_index[cp08_slot(p, r_control, 4L)] <- 99L; p },
         status = c(1L, 1L, 3L, r_control)),
    list(name = "NA outcome of a cohort-2 row at date 2",
         edit = function(p) { p$y[obs_at(p, r_late, 2L)] <- NA; p },
         status = c(2L, 1L, 2L, r_late)),
    list(name = "difference of the last treated row overflows",
         edit = function(p) {
           p$y[obs_at(p, r_treated, 2L)] <- -1e308
           p$y[obs_at(p, r_treated, 4L)] <- 1e308
           p
         },
         status = c(3L, 1L, 1L, r_treated)))
  for (case in cases) {
    out <- expect_walk_matches_checks(walk_args(case$edit(base)), case$name)
    expect_identical(out$status, case$status, label = case$name)
    expect_true(all(out$phi == 0), label = case$name)
  }
})

test_that("more gather dates than links, ragged blocks and non-finite outputs keep their values", {
  panel <- cp08_fixture()
  args <- walk_args(panel)
  wide <- args
  wide$dates <- c(2L, 4L, 5L)
  expect_identical(or_if_call(wide)[1:2], or_if_call(args)[1:2])

  args$blk <- list(c(1L, 3L), c(3L, 2L), c(0.5, -0.25))
  out <- expect_walk_matches_checks(args, "ragged block")
  expect_identical(out$status, integer(4))
  expect_equal(out$phi, or_reference_of(args, panel = panel), tolerance = 1e-14)

  args$lnk_par[2, 1] <- 0
  out <- expect_walk_matches_checks(args, "zero link divisor")
  r <- or_row_of(panel, 1L)
  expect_identical(out$status, c(5L, 3L, 1L, r))
  expect_true(is.infinite(out$phi[r, 1]))
  expect_true(all(is.finite(out$phi[, 2])))
})

# One group-time cell estimated through the native OR pipeline with an
# intercept-only design must be the difference-in-differences of weighted
# means, and the standard error from the kernels' influence function must be
# that of the difference of two independent weighted means.

test_that("the OR pipeline reproduces the difference of weighted mean differences and its standard error", {
  panel <- cp08_fixture(n_units = 60L, n_dates = 6L)
  # cohort 1 first treated at date 3 (base date 2), cohort 3 never treated
  for (t in c(3L, 5L)) {
    est <- or_pipeline_estimate(panel, treated = 1L, control = 3L, s = 2L, t = t,
                                chunk = 7L)
    direct <- did_of_means(panel, treated = 1L, control = 3L, s = 2L, t = t)
    expect_equal(est$effect, unname(direct["estimate"]), tolerance = 1e-13)
    expect_equal(est$se, unname(direct["se"]), tolerance = 1e-12)
    expect_equal(est$if_mean, 0, tolerance = 1e-13)
    expect_identical(est$n, 40L)
  }
})

test_that("support chunks, fit pass 1 and fit pass 2 agree on the cell's moments", {
  panel <- cp08_fixture(n_units = 60L, n_dates = 6L)
  est <- or_pipeline_estimate(panel, treated = 2L, control = 3L, s = 3L, t = 6L,
                              chunk = 6L)
  expect_equal(est$chunk_sums, est$fit_sums, tolerance = 1e-13)
  # the control residuals against the solved intercept sum to zero
  expect_equal(est$control_moments[1, 1], 0,
               tolerance = 1e-12 * est$fit_sums[2, 2])
  direct <- did_of_means(panel, treated = 2L, control = 3L, s = 3L, t = 6L)
  expect_equal(c(estimate = est$effect, se = est$se), direct, tolerance = 1e-12)
})

test_that("the estimate does not depend on how the rows are chunked", {
  panel <- cp08_fixture(n_units = 30L, n_dates = 5L)
  whole <- or_pipeline_estimate(panel, 1L, 3L, 2L, 4L, chunk = 100L)
  for (chunk in c(1L, 4L, 9L)) {
    part <- or_pipeline_estimate(panel, 1L, 3L, 2L, 4L, chunk = chunk)
    expect_equal(part$effect, whole$effect, tolerance = 1e-14)
    expect_equal(part$se, whole$se, tolerance = 1e-13)
  }
})

test_that("with two covariates the OR pipeline is the OR DiD estimate with its full influence function", {
  panel <- cp08_panel(dr_simulate(200L, seed = 21L))
  for (cell in list(c(1L, 2L, 4L), c(2L, 3L, 5L))) {
    est <- or_slope_pipeline_estimate(panel, cell[1], 3L, cell[2], cell[3], chunk = 19L)
    smp <- dr_cell_sample(panel, cell[1], 3L, cell[2], cell[3])
    ref <- or_reference(smp$dy, smp$D, smp$X, smp$w)
    expect_equal(est$effect, ref$effect, tolerance = 1e-10)
    expect_equal(est$se, ref$se, tolerance = 1e-10)
    expect_equal(est$psi, ref$psi, tolerance = 1e-9)
    expect_equal(est$if_mean, 0, tolerance = 1e-10)
    # at the solved coefficients the control residuals are orthogonal to
    # the intercept and the slopes (fit pass 2)
    scale <- sum(abs(smp$w * smp$dy))
    expect_equal(est$control_moments[1, 1], 0, tolerance = 1e-10 * scale)
    expect_equal(as.vector(est$g_slope), c(0, 0), tolerance = 1e-10 * scale)
  }
})

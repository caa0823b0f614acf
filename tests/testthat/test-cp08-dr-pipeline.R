# One group-time cell of a staggered panel with two covariates through the
# DR kernels must be the locally efficient DR DiD estimate for panel data,
# its standard error the one of that estimator's influence function, and
# the incomplete-panel fits must give the same effect.

test_that("the DR pipeline reproduces the DR DiD estimate and its influence function", {
  panel <- cp08_panel(dr_simulate(240L))
  for (cell in list(c(1L, 2L, 4L), c(2L, 3L, 5L))) {
    est <- dr_pipeline_estimate(panel, cell[1], 3L, cell[2], cell[3], chunk = 23L)
    smp <- dr_cell_sample(panel, cell[1], 3L, cell[2], cell[3])
    ref <- dr_reference(smp$dy, smp$D, smp$X, smp$w)
    expect_equal(est$effect, ref$effect, tolerance = 1e-10)
    expect_equal(est$se, ref$se, tolerance = 1e-10)
    expect_equal(est$psi, ref$psi, tolerance = 1e-9)
    expect_equal(est$if_mean, 0, tolerance = 1e-10)
    # the OR part of the pipeline is the least-squares fit among the controls
    ols <- lm(smp$dy ~ smp$X, weights = smp$w, subset = smp$D == 0)
    expect_equal(c(est$or$alpha, est$or$beta), unname(coef(ols)), tolerance = 1e-10)
  }
})

test_that("the estimate does not depend on how the rows are chunked", {
  panel <- cp08_panel(dr_simulate(120L, seed = 4L))
  whole <- dr_pipeline_estimate(panel, 1L, 3L, 2L, 5L, chunk = 500L)
  for (chunk in c(1L, 7L, 64L)) {
    part <- dr_pipeline_estimate(panel, 1L, 3L, 2L, 5L, chunk = chunk)
    expect_equal(part$effect, whole$effect, tolerance = 1e-14)
    expect_equal(part$se, whole$se, tolerance = 1e-12)
  }
})

test_that("the DR and OR influence functions are the derivatives of their estimates in each unit's weight", {
  panel <- cp08_panel(dr_simulate(90L, seed = 8L))
  smp <- dr_cell_sample(panel, 1L, 3L, 2L, 4L)
  est <- dr_pipeline_estimate(panel, 1L, 3L, 2L, 4L, chunk = 16L)
  n <- length(smp$dy)
  # every fit rerun at each unit's weight moved up and down
  refit <- function(estimator) function(sample, w)
    list(theta = estimator(sample$dy, sample$D, sample$X, w)$effect)
  expect_equal(est$psi, n * weight_derivative(smp, refit(dr_reference), h = 1e-5),
               tolerance = 1e-6)
  expect_equal(or_reference(smp$dy, smp$D, smp$X, smp$w)$psi,
               n * weight_derivative(smp, refit(or_reference), h = 1e-5),
               tolerance = 1e-6)
})

test_that("the incomplete-panel fits give the DR effect of a balanced panel", {
  panel <- cp08_panel(dr_simulate(200L, seed = 12L))
  smp <- dr_cell_sample(panel, 1L, 3L, 2L, 4L)
  ref <- dr_reference(smp$dy, smp$D, smp$X, smp$w)
  for (mode in 0:1) {
    inc <- incomplete_dr_estimate(panel, 1L, 3L, 2L, 4L, chunk = 9L, block_mode = mode)
    expect_equal(inc$effect, ref$effect, tolerance = 1e-10)
    ols <- lm(smp$dy ~ smp$X, weights = smp$w, subset = smp$D == 0)
    expect_equal(inc$or_coef, unname(coef(ols)), tolerance = 1e-10)
    expect_identical(inc$risk_rows, smp$rows)
  }
  kernel <- dr_pipeline_estimate(panel, 1L, 3L, 2L, 4L)
  expect_equal(inc$fit[[9]][7], kernel$effect, tolerance = 1e-10)
  # the propensity fit is the treatment batch's logit
  expect_equal(inc$fit[[1]], kernel$ps$coefficients, tolerance = 1e-8)
})

test_that("with a third of the observations missing the incomplete-panel effect is within two standard errors of the truth", {
  df <- dr_simulate(6000L, effect = 2, seed = 5L)
  df <- df[-cp08_with_seed(9L, sample(nrow(df), nrow(df) %/% 3)), ]
  panel <- cp08_panel(df)
  inc <- incomplete_dr_estimate(panel, 1L, 3L, 2L, 4L, chunk = 100L, block_mode = 1L)
  rows <- inc$risk_rows
  a <- panel$a_index[rows]
  ref <- dr_reference(cp08_ref_dy(panel, rows, 2L, 4L),
                      as.numeric(panel$cohort_index[rows] == 1L),
                      panel$Z_a[a, 2:3], panel$w[rows])
  expect_equal(inc$effect, ref$effect, tolerance = 1e-10)
  expect_lt(abs(inc$effect - 2), 2 * ref$se)
  expect_lt(length(rows), 0.5 * sum(panel$cohort_index %in% c(1L, 3L)))
})

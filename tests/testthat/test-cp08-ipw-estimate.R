# One group-time cell through the IPW kernels (pair summary, observers,
# propensity fit, Hessian, influence chunks, unit-batch moments) must be the
# normalised IPW difference-in-differences estimate that glm gives, with the
# standard error of its influence function including the propensity term.

test_that("the demonstration's kernel estimate and standard error are the glm Hajek IPW DiD", {
  d <- ipw_demo()
  for (kernel in list(d$gmm, d$raw)) {
    expect_equal(kernel$effect, d$direct$att, tolerance = 1e-12)
    expect_equal(kernel$se, d$direct$se, tolerance = 1e-10)
    expect_equal(kernel$if_mean, 0, tolerance = 1e-12)
    expect_equal(kernel$influence[kernel$in_cell], d$direct$influence,
                 tolerance = 1e-11)
    expect_true(all(kernel$influence[!kernel$in_cell] == 0))
  }
  # the validated and the raw chunk compute the same estimator here
  expect_identical(d$gmm$influence, d$raw$influence)
})

test_that("the cell's estimate does not depend on the chunking, for either kernel", {
  d <- ipw_demo()
  panel <- d$simulate_ipw_panel(n_units = 90L, n_dates = 5L, seed = 3L)
  cell <- list(treated = 2L, controls = c(3L, 4L), s = 2L, t = 3L)
  direct <- ipw_direct_cell(d, panel, cell)
  for (kernel in c("gmm", "raw")) {
    for (chunk in c(1L, 13L, 90L)) {
      est <- d$ipw_cell_estimate(panel, cell$treated, cell$controls, cell$s,
                                 cell$t, chunk = chunk, kernel = kernel)
      expect_equal(est$effect, direct$att, tolerance = 1e-12)
      expect_equal(est$se, direct$se, tolerance = 1e-10)
    }
  }
})

test_that("the influence column is the derivative of the estimate in each unit's weight", {
  d <- ipw_demo()
  panel <- d$simulate_ipw_panel(n_units = 120L, n_dates = 5L, seed = 8L)
  cell <- list(treated = 2L, controls = 4L, s = 1L, t = 4L)
  est <- d$ipw_cell_estimate(panel, cell$treated, cell$controls, cell$s, cell$t,
                             chunk = 32L, kernel = "raw")
  gmm <- d$ipw_cell_estimate(panel, cell$treated, cell$controls, cell$s, cell$t,
                             chunk = 32L, kernel = "gmm")
  expect_identical(gmm$influence, est$influence)
  # IF_i = n w_i d(att)/d(w_i): central differences in log w_i, every fit
  # (the propensity model included) rerun from scratch
  h <- 1e-5
  numeric_if <- vapply(which(est$in_cell), function(i) {
    up <- panel$w; up[i] <- up[i] * (1 + h)
    down <- panel$w; down[i] <- down[i] * (1 - h)
    (ipw_direct_cell(d, panel, cell, up)$att -
       ipw_direct_cell(d, panel, cell, down)$att) / (2 * h) * est$n
  }, 0)
  expect_equal(est$influence[est$in_cell], numeric_if, tolerance = 1e-6)
})

test_that("the raw chunk gives the same column by position, by merge walk and by search", {
  d <- ipw_demo()
  panel <- d$simulate_ipw_panel(n_units = 60L, n_dates = 4L, seed = 4L)
  est <- d$ipw_cell_estimate(panel, 2L, c(3L, 4L), 2L, 4L, chunk = 60L,
                             kernel = "raw")
  bounds <- as.integer(c(d$date_range(panel, 2L), d$date_range(panel, 4L)))
  fit <- est$fit
  # the chunk's model rebuilt from the demonstration's fit: only the
  # coefficients matter for the comparison of the three lookups
  run <- function(units, dense) {
    par <- c(fit$mean_a, 0.5, fit$mean_b, 0.25, fit$beta, c(0.3, -0.2, 0.1),
             fit$rates, c(0.1, 0.2, 0.3), c(-0.1, 0.4, 0.2))
    .Call(vask:::C_vask_ipw_raw_if_chunk, units, panel$post_a_index,
          panel$post_obs_index, panel$y, panel$cohort_index, panel$w,
          panel$Z_a, matrix(c(bounds, dense), 5L),
          matrix(c(0L, 1L, 1L, 1L), 4L), matrix(c(1L, 1L, 3L, 0L, 1:3, 0L)),
          list(par, 1L))$phi[, 1]
  }
  by_position <- run(11:40, 1L)
  expect_identical(run(11:40, 0L), by_position)
  shuffled <- c(27L, 11:26, 40:28)
  expect_identical(run(shuffled, 1L), by_position[shuffled - 10L])
})

fit_plain <- function(X, y, w, control = c(1e-12, 50)) {
  .Call(vask:::C_vask_ipw_glm_fit, X, y, w, control)
}

test_that("plain fits match R's weighted binomial glm", {
  for (intercept in c(TRUE, FALSE)) {
    fx <- logit_fixture(intercept = intercept)
    fit <- fit_plain(fx$X, fx$y, fx$w)
    ref <- glm_reference(fx$X, fx$y, fx$w)
    p <- ncol(fx$X)

    expect_named(fit, c("beta", "qr_R", "iter", "df_residual", "deviance",
                        "null_deviance", "aic"))
    expect_equal(fit$beta, setNames(unname(coef(ref)), colnames(fx$X)),
                 tolerance = 1e-9)
    expect_equal(fit$deviance, ref$deviance, tolerance = 1e-12)
    expect_equal(fit$aic, ref$aic, tolerance = 1e-12)
    expect_identical(fit$df_residual, as.double(ref$df.residual))
    # The start is the all-one-half fit, whatever the design.
    expect_equal(fit$null_deviance, 2 * log(2) * sum(fx$w), tolerance = 1e-15)
    if (!intercept) expect_equal(fit$null_deviance, ref$null.deviance)
    expect_identical(fit$iter, ref$iter)
    # Leading block of the compact QR factor of the last weighted design.
    expect_equal(unname(fit$qr_R), unname(ref$qr$qr[seq_len(p), seq_len(p)]),
                 tolerance = 1e-12)
    expect_identical(dimnames(fit$qr_R),
                     list(rownames(fx$X)[seq_len(p)], colnames(fx$X)))
  }
})

test_that("a plain fit without dimnames returns unnamed coefficients and factor", {
  fx <- logit_fixture(p = 2L)
  fit <- fit_plain(unname(fx$X), fx$y, fx$w)
  expect_null(names(fit$beta))
  expect_null(dimnames(fit$qr_R))
})

test_that("an intercept-only fit on mixed responses converges to the weighted log odds", {
  y <- c(1, 0, 0, 1, 0)
  w <- c(1, 2, 1, 1, 3)
  fit <- fit_plain(matrix(1, 5, 1), y, w)
  expect_equal(fit$beta, log(sum(w * y) / sum(w * (1 - y))), tolerance = 1e-10)
})

test_that("maxit is truncated toward zero", {
  fx <- logit_fixture()
  expect_null(fit_plain(fx$X, fx$y, fx$w, c(1e-12, 1.9)))
  converged <- fit_plain(fx$X, fx$y, fx$w, c(1e-12, 50))
  same <- fit_plain(fx$X, fx$y, fx$w, c(1e-12, converged$iter + 0.9))
  expect_identical(same, converged)
  # One iteration suffices when the start already meets a loose tolerance.
  one <- fit_plain(matrix(1, 4, 1), c(1, 0, 1, 0), rep(1, 4), c(1e-8, 1.9))
  expect_identical(one$iter, 1L)
  expect_equal(one$beta, 0)
})

test_that("the risk-set record matches an independent computation in R", {
  fx <- risk_set_fixture()
  rec <- fit_risk_set(fx)
  ref <- risk_set_reference(fx, rec$beta)
  n <- nrow(fx$Z)

  expect_named(rec, c("n", "m_cohorts", "p", "risk_a_idx", "risk_gi", "risk_w",
                      "pair_count", "pair_mass", "rates", "Z_use", "D_use",
                      "fit_weights", "beta", "odds_use", "prob_use", "is_t",
                      "is_c", "a_obs", "b_obs", "sum_a", "mean_a", "sum_b",
                      "mean_b", "fit_info"))
  expect_identical(rec[c("n", "m_cohorts", "risk_a_idx", "risk_gi", "risk_w", "Z_use")],
                   list(n = fx$info$n, m_cohorts = fx$info$m_cohorts,
                        risk_a_idx = fx$risk_a_idx, risk_gi = fx$group,
                        risk_w = fx$risk_w, Z_use = fx$Z))
  expect_identical(rec$p, 3L)
  expect_identical(rec$pair_count, ref$pair_count)
  expect_equal(rec$pair_mass, ref$pair_mass, tolerance = 1e-15)
  expect_equal(rec$rates, setNames(ref$rates, names(fx$info$group_mass)),
               tolerance = 1e-15)
  expect_identical(rec$D_use, ref$D_use)
  expect_equal(rec$fit_weights, ref$fit_weights, tolerance = 1e-15)
  expect_equal(rec$odds_use, setNames(ref$odds_use, rownames(fx$Z)), tolerance = 1e-13)
  expect_equal(rec$prob_use, setNames(ref$prob_use, rownames(fx$Z)), tolerance = 1e-13)
  expect_identical(rec$is_t, ref$is_t)
  expect_identical(rec$is_c, ref$is_c)
  expect_equal(rec$a_obs, ref$a_obs, tolerance = 1e-15)
  expect_equal(rec$b_obs, ref$b_obs, tolerance = 1e-13)
  for (k in c("sum_a", "mean_a", "sum_b", "mean_b")) {
    expect_equal(rec[[k]], ref[[k]], tolerance = 1e-13, info = k)
  }

  # The coefficients are R's binomial fit with the rate-corrected weights.
  glm_fit <- glm_reference(fx$Z, ref$D_use, ref$fit_weights)
  expect_equal(rec$beta, coef(glm_fit), tolerance = 1e-9)
  info <- rec$fit_info
  expect_named(info, c("qr_R", "qr_pivot", "qr_tol", "rank", "converged",
                       "boundary", "iter", "df_residual", "deviance",
                       "null_deviance", "aic", "clipping"))
  expect_identical(info$qr_pivot, 1:3)
  expect_identical(info$qr_tol, min(1e-12 / 1000, 1e-7))
  expect_identical(info[c("rank", "converged", "boundary", "df_residual")],
                   list(rank = 3L, converged = TRUE, boundary = FALSE,
                        df_residual = n - 3))
  expect_equal(info$deviance, glm_fit$deviance, tolerance = 1e-12)
  expect_equal(info$aic, glm_fit$aic, tolerance = 1e-12)
  expect_equal(info$null_deviance, 2 * log(2) * sum(ref$fit_weights), tolerance = 1e-15)
  expect_equal(info$clipping, ref$clipping, tolerance = 1e-13)
})

test_that("capped rows get the capped odds and are counted, by arm", {
  fx <- risk_set_fixture()
  # Far out on x1: a control row with negligible weight and a treated row.
  fx$Z <- rbind(fx$Z, extra1 = c(1, 22, 0), extra2 = c(1, 24, 0))
  fx$group <- c(fx$group, 2L, 1L)
  fx$risk_w <- c(fx$risk_w, 1e-6, 1)
  fx$risk_a_idx <- seq_len(nrow(fx$Z))
  pair_mass <- as.vector(tapply(fx$risk_w, fx$group, sum))
  fx$info$group_mass <- pair_mass / c(0.5, 0.25, 0.8)
  rec <- fit_risk_set(fx)
  ref <- risk_set_reference(fx, rec$beta)

  n <- nrow(fx$Z)
  expect_identical(unname(rec$odds_use[c(n - 1, n)]), rep(999998.9999712444, 2))
  expect_true(all(rec$prob_use[c(n - 1, n)] >= 0.999999))
  expect_identical(rec$fit_info$clipping[c("p_capped", "p_capped_ctrl", "p_clip_max")],
                   list(p_capped = 2, p_capped_ctrl = 1, p_clip_max = 0.999999))
  expect_equal(rec$fit_info$clipping, ref$clipping, tolerance = 1e-13)
  expect_equal(rec$b_obs, ref$b_obs, tolerance = 1e-13)
})

test_that("a rate below the floor is floored in the fit weights and counted", {
  fx <- risk_set_fixture()
  pair_mass <- as.vector(tapply(fx$risk_w, fx$group, sum))
  fx$info$group_mass[3] <- pair_mass[3] / 2e-7
  rec <- fit_risk_set(fx)
  ref <- risk_set_reference(fx, rec$beta)
  expect_equal(unname(rec$rates[3]), 2e-7, tolerance = 1e-14)
  in3 <- fx$group == 3L
  expect_equal(rec$fit_weights[in3], fx$risk_w[in3] / 1e-6, tolerance = 1e-15)
  expect_identical(rec$fit_info$clipping$r_floored, 1)
  expect_identical(rec$fit_info$clipping$r_floor_min, 1e-6)
  expect_equal(rec$fit_info$clipping, ref$clipping, tolerance = 1e-13)
})

test_that("separation, degenerate columns and bad groups make the fit return NULL", {
  fx <- risk_set_fixture()
  rs <- function(Z = fx$Z, group = fx$group, risk_w = fx$risk_w, info = fx$info,
                 control = fx$control) {
    .Call(vask:::C_vask_ipw_glm_fit, Z, group, risk_w,
          list(info, fx$risk_a_idx, control))
  }
  pair_mass <- as.vector(tapply(fx$risk_w, fx$group, sum))
  treated <- as.double(fx$group == 1L)
  cases <- list(
    "separating column" = rs(Z = cbind(fx$Z, sep = treated)),
    "all-zero column" = rs(Z = cbind(fx$Z, zero = 0)),
    "duplicated column" = rs(Z = cbind(fx$Z, again = fx$Z[, "x1"])),
    "one group" = rs(info = modifyList(fx$info, list(m_cohorts = 1))),
    "empty group" = rs(group = replace(fx$group, fx$group == 3L, 2L)),
    "rate above one" = rs(info = modifyList(fx$info, list(
      group_mass = pair_mass * c(2, 4, 0.5)))),
    "missing group_mass" = rs(info = fx$info[c("n", "m_cohorts")]),
    "group index outside 1..m" = rs(group = replace(fx$group, 1, 4L)),
    "NA risk weight" = rs(risk_w = replace(fx$risk_w, 2, NA))
  )
  for (name in names(cases)) expect_null(cases[[name]], label = name)

  # The same separating column in plain mode, and an intercept that separates
  # an all-one response.
  pf <- logit_fixture()
  expect_null(fit_plain(cbind(pf$X, sep = pf$y), pf$y, pf$w))
  expect_null(fit_plain(matrix(1, 4, 1), rep(1, 4), rep(1, 4)))
  # A duplicated column passes the plain screen and fails the rank test.
  expect_null(fit_plain(cbind(pf$X, pf$X[, 2]), pf$y, pf$w))
})

fast_logit <- function(X, y, w, tol = 1e-12, maxit = 50L, N = 500) {
  .Call(vask:::C_vask_cp04_logit_fast, X, y, w, tol, maxit, N)
}
hessian <- function(...) .Call(vask:::C_vask_ipw_hessian, ...)

first_mode <- function(rec) {
  hessian(rec$Z_use, rec$fit_weights, rec$prob_use, rec$risk_gi, rec$risk_w,
          rec$rates, c(rec$n, length(rec$rates)))
}

test_that("the fast logit matches R's glm and factors the normalised information", {
  fx <- logit_fixture(n = 300L, p = 3L)
  w <- fx$w
  w[c(5, 17, 60)] <- 0
  out <- fast_logit(fx$X, as.integer(fx$y), w, N = 250)
  ref <- glm_reference(fx$X, fx$y, w)
  expect_named(out, c("coefficients", "H_chol", "diagnostics"))
  expect_equal(out$coefficients, unname(coef(ref)), tolerance = 1e-9)
  mu <- plogis(drop(fx$X %*% out$coefficients))
  H <- crossprod(fx$X, fx$X * (w * mu * (1 - mu))) / 250
  expect_equal(out$H_chol, chol(H), tolerance = 1e-12)
  expect_identical(dimnames(out$H_chol), list(colnames(fx$X), colnames(fx$X)))
  expect_identical(out$H_chol[lower.tri(out$H_chol)], rep(0, 3))
  expect_identical(out$diagnostics[c("converged", "boundary", "rank", "warnings")],
                   list(converged = TRUE, boundary = FALSE, rank = 3L,
                        warnings = character(0)))
  expect_true(out$diagnostics$iter >= 1L)
  # Double and integer responses give the same fit.
  expect_identical(fast_logit(fx$X, fx$y, w, N = 250), out)
})

test_that("the fast logit refuses too few positive weights and far-out zero-weight rows", {
  fx <- logit_fixture(n = 60L, p = 3L)
  expect_null(fast_logit(fx$X, fx$y, c(1, 1, rep(0, 58))))
  far <- rbind(fx$X, c(1, 200, 0))
  expect_null(fast_logit(far, c(fx$y, 0), c(fx$w, 0)))
  expect_false(is.null(fast_logit(rbind(fx$X, c(1, 1, 0)), c(fx$y, 0), c(fx$w, 0))))
})

test_that("the first Hessian mode matches an independent computation in R", {
  fx <- risk_set_fixture()
  rec <- fit_risk_set(fx)
  out <- first_mode(rec)
  ref <- hessian_reference(rec$Z_use, rec$fit_weights, rec$prob_use, rec$risk_gi,
                           rec$risk_w, rec$rates, rec$n)
  expect_named(out, c("H", "H_chol", "A_beta_r"))
  expect_equal(out$H, ref$H, tolerance = 1e-13)
  expect_true(isSymmetric(out$H, tol = 0))
  expect_equal(out$H_chol, chol(ref$H), tolerance = 1e-13)
  expect_equal(out$A_beta_r, ref$A_beta_r, tolerance = 1e-13)
  expect_null(dimnames(out$A_beta_r))
  expect_identical(dimnames(out$H_chol), list(colnames(fx$Z), colnames(fx$Z)))
})

test_that("rows outside 1..m and floored groups stay out of A_beta_r but not H", {
  fx <- risk_set_fixture()
  rec <- fit_risk_set(fx)
  gi <- rec$risk_gi
  gi[1:5] <- c(0L, 4L, 0L, 9L, -1L)
  rates <- rec$rates
  rates[2] <- 1e-6
  out <- hessian(rec$Z_use, rec$fit_weights, rec$prob_use, gi, rec$risk_w, rates,
                 c(rec$n, 3))
  ref <- hessian_reference(rec$Z_use, rec$fit_weights, rec$prob_use, gi,
                           rec$risk_w, rates, rec$n)
  expect_equal(out$H, first_mode(rec)$H)
  expect_identical(out$A_beta_r[, 2], rep(0, 3))
  expect_equal(out$A_beta_r, ref$A_beta_r, tolerance = 1e-13)
})

test_that("the second Hessian mode matches an independent computation in R", {
  fx <- risk_set_fixture()
  # One capped control row, so G_beta skips a row that Cmean and G_r keep.
  fx$Z <- rbind(fx$Z, extra = c(1, 22, 0))
  fx$group <- c(fx$group, 2L)
  fx$risk_w <- c(fx$risk_w, 1e-6)
  fx$risk_a_idx <- seq_len(nrow(fx$Z))
  fx$info$group_mass <- as.vector(tapply(fx$risk_w, fx$group, sum)) / c(0.5, 0.25, 0.8)
  rec <- fit_risk_set(fx)
  expect_identical(rec$fit_info$clipping$p_capped_ctrl, 1)
  factors <- first_mode(rec)
  J <- nrow(rec$Z_use)
  set.seed(3)
  y <- rnorm(2 * J)
  base <- sample.int(2L * J, J, replace = TRUE)
  target <- sample.int(2L * J, J, replace = TRUE)
  q <- c(0.3, 0.6, 0.9)
  labels <- c("a", "b", "c")

  for (indexed in c(FALSE, TRUE)) {
    out <- if (indexed) {
      hessian(rec, factors, y, base, target, q, labels)
    } else {
      hessian(rec, factors, y[seq_len(J)], NULL, NULL, q, labels)
    }
    dy <- if (indexed) y[target] - y[base] else y[seq_len(J)]
    ref <- contrast_reference(rec, factors, dy, q)
    expect_named(out, names(ref))
    expect_equal(unname(unlist(out[c("Tmean", "Cmean", "mu")])),
                 unlist(ref[c("Tmean", "Cmean", "mu")], use.names = FALSE),
                 tolerance = 1e-13)
    for (k in c("G_beta", "loading_beta")) {
      expect_equal(out[[k]], setNames(ref[[k]], colnames(fx$Z)), tolerance = 1e-11,
                   info = k)
    }
    for (k in c("G_r", "loading_rate", "rate_coef_s0", "rate_coef_s1")) {
      expect_equal(out[[k]], setNames(ref[[k]], labels), tolerance = 1e-11, info = k)
    }
    expect_identical(out$G_r[[1]], 0)
  }
})

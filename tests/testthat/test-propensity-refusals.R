test_that("every unusable argument or numerical failure returns NULL without a condition", {
  pf <- logit_fixture(n = 50L, p = 3L)
  X <- pf$X; y <- pf$y; w <- pf$w
  fx <- risk_set_fixture(n = 120L)
  rec <- fit_risk_set(fx)
  factors <- .Call(vask:::C_vask_ipw_hessian, rec$Z_use, rec$fit_weights,
                   rec$prob_use, rec$risk_gi, rec$risk_w, rec$rates, c(rec$n, 3))
  J <- nrow(rec$Z_use)
  dy <- rnorm(J)
  q <- c(0.2, 0.4, 0.6)
  labels <- c("a", "b", "c")
  glm_fit <- function(X_ = X, y_ = y, w_ = w, setup = c(1e-10, 25)) {
    .Call(vask:::C_vask_ipw_glm_fit, X_, y_, w_, setup)
  }
  risk <- function(group = fx$group, risk_w = fx$risk_w, info = fx$info,
                   control = fx$control, Z = fx$Z) {
    .Call(vask:::C_vask_ipw_glm_fit, Z, group, risk_w,
          list(info, fx$risk_a_idx, control))
  }
  clip <- function(x, beta = NULL) .Call(vask:::C_vask_clip_logit, x, beta)
  fast <- function(X_ = X, y_ = y, w_ = w, tol = 1e-10, maxit = 25L, N = 50) {
    .Call(vask:::C_vask_cp04_logit_fast, X_, y_, w_, tol, maxit, N)
  }
  first <- function(Z = rec$Z_use, fw = rec$fit_weights, prob = rec$prob_use,
                    gi = rec$risk_gi, rw = rec$risk_w, rates = rec$rates,
                    control = c(rec$n, 3)) {
    .Call(vask:::C_vask_ipw_hessian, Z, fw, prob, gi, rw, rates, control)
  }
  second <- function(fit = rec, fac = factors, y_ = dy, base = NULL,
                     target = NULL, q_ = q, lab = labels) {
    .Call(vask:::C_vask_ipw_hessian, fit, fac, y_, base, target, q_, lab)
  }
  # The shapes of the good calls are usable.
  expect_false(is.null(glm_fit()))
  expect_false(is.null(fast()))
  expect_false(is.null(second()))

  cases <- list(
    "glm: integer design" = quote(glm_fit(X_ = matrix(1L, 50, 3))),
    "glm: classed design" = quote(glm_fit(X_ = structure(X, class = "foo"))),
    "glm: design without dim" = quote(glm_fit(X_ = as.vector(X))),
    "glm: design without columns" = quote(glm_fit(X_ = X[, 0])),
    "glm: 129 columns" = quote(glm_fit(X_ = matrix(rnorm(200 * 129), 200))),
    "glm: fewer rows than columns" = quote(glm_fit(X_ = X[1:2, ], y_ = y[1:2], w_ = w[1:2])),
    "glm: nonfinite design entry" = quote(glm_fit(X_ = replace(X, 7, NA))),
    "glm: response 0.5" = quote(glm_fit(y_ = replace(y, 3, 0.5))),
    "glm: integer response in plain mode" = quote(glm_fit(y_ = as.integer(y))),
    "glm: response of wrong length" = quote(glm_fit(y_ = y[-1])),
    "glm: zero weight" = quote(glm_fit(w_ = replace(w, 4, 0))),
    "glm: infinite weight" = quote(glm_fit(w_ = replace(w, 4, Inf))),
    "glm: epsilon 0" = quote(glm_fit(setup = c(0, 25))),
    "glm: epsilon NA" = quote(glm_fit(setup = c(NA, 25))),
    "glm: maxit below 1" = quote(glm_fit(setup = c(1e-10, 0.99))),
    "glm: maxit beyond the integer range" = quote(glm_fit(setup = c(1e-10, 1e10))),
    "glm: control of length 3" = quote(glm_fit(setup = c(1e-10, 25, 1))),
    "glm: double response with a risk-set setup" = quote(glm_fit(setup = list(fx$info, 1, c(1e-10, 25)))),
    "risk: classed group index" = quote(risk(group = structure(fx$group, class = "foo"))),
    "risk: integer risk weights" = quote(risk(risk_w = rep(1L, 120))),
    "risk: info not a list" = quote(risk(info = unlist(fx$info))),
    "risk: n of 0" = quote(risk(info = modifyList(fx$info, list(n = 0)))),
    "risk: n given as text" = quote(risk(info = modifyList(fx$info, list(n = "1000")))),
    "risk: m_cohorts NA" = quote(risk(info = modifyList(fx$info, list(m_cohorts = NA)))),
    "risk: group_mass of wrong length" = quote(risk(info = modifyList(fx$info, list(group_mass = c(1, 2))))),
    "risk: control list" = quote(risk(control = list(1e-10, 25))),
    "clip: eta with names" = quote(clip(c(a = 1, b = 2))),
    "clip: eta with NaN" = quote(clip(c(1, NaN))),
    "clip: integer eta" = quote(clip(1:3)),
    "clip: one-row design" = quote(clip(matrix(1, 1, 2), c(1, 1))),
    "clip: coefficient count mismatch" = quote(clip(matrix(1, 3, 2), 1)),
    "clip: infinite coefficient" = quote(clip(matrix(1, 3, 2), c(1, Inf))),
    "clip: overflowing predictor" = quote(clip(matrix(1e308, 3, 2), c(1e10, 1e10))),
    "alias: integer matrix" = quote(.Call(vask:::C_vask_logit_exact_alias, matrix(1L, 2, 2))),
    "alias: NaN leading entry" = quote(.Call(vask:::C_vask_logit_exact_alias, cbind(c(0, NaN), 1))),
    "alias: no dim" = quote(.Call(vask:::C_vask_logit_exact_alias, c(1, 2))),
    "fast: response 2" = quote(fast(y_ = replace(y, 1, 2))),
    "fast: negative weight" = quote(fast(w_ = replace(w, 1, -1))),
    "fast: tol 0" = quote(fast(tol = 0)),
    "fast: maxit 0" = quote(fast(maxit = 0L)),
    "fast: maxit beyond the integer range" = quote(fast(maxit = 1e10)),
    "fast: N NA" = quote(fast(N = NA_real_)),
    "fast: N a list" = quote(fast(N = list(50))),
    "fast: separating column" = quote(fast(X_ = cbind(X, y))),
    "first: rates longer than m" = quote(first(control = c(rec$n, 2))),
    "first: N 0" = quote(first(control = c(0, 3))),
    "first: double group index" = quote(first(gi = as.double(rec$risk_gi))),
    "first: singular information" = quote(first(prob = rep(1, J))),
    "first: 257 columns" = quote(first(Z = matrix(1, J, 257))),
    "second: the first of two same-named elements is read" = quote(second(fit = c(list(sum_a = 0), rec))),
    "second: missing record element" = quote(second(fit = rec[names(rec) != "odds_use"])),
    "second: zero sum_a" = quote(second(fit = modifyList(rec, list(sum_a = 0)))),
    "second: a_obs too short" = quote(second(fit = modifyList(rec, list(a_obs = rec$a_obs[-1], b_obs = c(rec$b_obs, 1))))),
    "second: a treated row without a_obs entry" = quote(second(fit = modifyList(rec, list(is_t = replace(rec$is_t, which(rec$is_c)[1], TRUE))))),
    "second: outcome index out of range" = quote(second(y_ = dy, base = rep(1L, J), target = replace(rep(1L, J), 2, J + 1L))),
    "second: NA outcome" = quote(second(y_ = replace(dy, 5, NA))),
    "second: labels of wrong length" = quote(second(lab = labels[1:2])),
    "second: zero factor diagonal" = quote(second(fac = modifyList(factors, list(H_chol = diag(c(1, 0, 1)))))),
    "second: nonfinite A_beta_r" = quote(second(fac = modifyList(factors, list(A_beta_r = replace(factors$A_beta_r, 1, NaN))))),
    "hessian: first argument NULL" = quote(.Call(vask:::C_vask_ipw_hessian, NULL, 1, 1, 1, 1, 1, 1))
  )
  for (name in names(cases)) {
    result <- tryCatch(eval(cases[[name]]), condition = function(e) e)
    expect_null(result, label = name)
  }
})

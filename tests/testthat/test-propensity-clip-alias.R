clip <- function(x, beta = NULL) .Call(vask:::C_vask_clip_logit, x, beta)
alias <- function(X) .Call(vask:::C_vask_logit_exact_alias, X)

test_that("clip_logit caps the odds of near-certain predictors and never the probability", {
  eta <- c(14, 0, -3, 13.8, 45, -45)
  out <- clip(eta)
  expect_named(out, c("eta", "odds", "prob", "active"))
  expect_identical(out$eta, eta)
  prob <- ifelse(eta > 40, 1 / (1 + exp(-eta)), exp(eta) / (1 + exp(eta)))
  expect_identical(out$prob, prob)
  active <- prob < 0.999999
  expect_identical(out$active, as.double(active))
  expect_identical(out$odds, ifelse(active, exp(eta), 999998.9999712444))
  expect_identical(out$active[1], 0)
  expect_equal(out$prob[1], 0.99999917, tolerance = 1e-8)
})

test_that("clip_logit multiplies a design by its coefficients and keeps the row names", {
  X <- cbind(a = c(1, 1, 1), b = c(-2, 0.5, 30))
  rownames(X) <- c("u", "v", "w")
  beta <- c(0.25, 0.5)
  out <- clip(X, beta)
  eta <- setNames(drop(X %*% beta), rownames(X))
  expect_equal(out$eta, eta, tolerance = 1e-15)
  expect_identical(names(out$odds), rownames(X))
  expect_identical(names(out$prob), rownames(X))
  expect_null(names(out$active))
  expect_identical(unname(out$active), c(1, 1, 0))
  # A design with no columns gives zero predictors.
  expect_identical(clip(matrix(0, 3, 0), numeric(0))$eta, c(0, 0, 0))
})

test_that("logit_exact_alias finds all-zero and identical columns", {
  cases <- list(
    list(matrix(0, 0, 3), TRUE),
    list(matrix(0, 3, 0), FALSE),
    list(cbind(c(1, 2), c(1, 2)), TRUE),
    list(cbind(c(1, 2), c(0, 0)), TRUE),
    list(cbind(c(1, 2), c(2, 1), c(0, 3)), FALSE),
    list(cbind(c(0, 0, 1), c(5, 6, 7), c(0, 0, 1)), TRUE),
    # -0 equals 0; a NaN below the first nonzero entry is only compared.
    list(cbind(c(-0, 1), c(0, 1)), TRUE),
    list(cbind(c(1, NaN), c(1, NaN)), FALSE),
    list(cbind(c(Inf, 1), c(1, 2)), FALSE)
  )
  for (case in cases) {
    expect_identical(alias(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

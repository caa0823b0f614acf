# Whatever a caller passes in place of any argument or record element, the
# propensity routines return (a value, or NULL when it is unusable): they
# never raise, warn or take R down.

propensity_hostile_values <- list(
  NULL, list(), new.env(), "a", NA, NA_integer_, NA_real_, NaN, Inf, -Inf,
  -1L, 0L, .Machine$integer.max, 2^31, 1e308, -1e308, numeric(0), integer(0),
  logical(0), 1:3, matrix(0, 0, 3), matrix(0, 3, 0), factor("a"),
  data.frame(a = 1:3), c(TRUE, NA), quote(x), sum, list(1, "a", NULL)
)

# Valid calls of every routine, taken from the fixtures of the other tests.
propensity_valid_calls <- function() {
  pf <- logit_fixture(n = 40L, p = 3L)
  fx <- risk_set_fixture(n = 90L)
  rec <- fit_risk_set(fx)
  factors <- .Call(vask:::C_vask_ipw_hessian, rec$Z_use, rec$fit_weights,
                   rec$prob_use, rec$risk_gi, rec$risk_w, rec$rates,
                   c(rec$n, 3))
  J <- nrow(rec$Z_use)
  list(
    list(routine = vask:::C_vask_ipw_glm_fit, record = "plain",
         args = list(pf$X, pf$y, pf$w, c(1e-10, 25))),
    list(routine = vask:::C_vask_ipw_glm_fit, record = "risk",
         args = list(fx$Z, fx$group, fx$risk_w,
                     list(fx$info, fx$risk_a_idx, fx$control))),
    list(routine = vask:::C_vask_clip_logit, args = list(c(-2, 0, 14), NULL)),
    list(routine = vask:::C_vask_clip_logit, args = list(pf$X, c(0.1, -0.2, 0.3))),
    list(routine = vask:::C_vask_logit_exact_alias, args = list(pf$X)),
    list(routine = vask:::C_vask_cp04_logit_fast,
         args = list(pf$X, pf$y, pf$w, 1e-10, 25L, 40)),
    list(routine = vask:::C_vask_ipw_hessian,
         args = list(rec$Z_use, rec$fit_weights, rec$prob_use, rec$risk_gi,
                     rec$risk_w, rec$rates, c(rec$n, 3))),
    list(routine = vask:::C_vask_ipw_hessian,
         args = list(rec, factors, seq_len(J) / J, NULL, NULL, c(0.2, 0.4, 0.6),
                     c("a", "b", "c"))),
    list(routine = vask:::C_vask_ipw_hessian,
         args = list(rec, factors, as.double(seq_len(J + 1L)), seq_len(J),
                     seq_len(J) + 1L, c(0.2, 0.4, 0.6), c("a", "b", "c")))
  )
}

# Every variant of `args` with one argument, or one element of a list
# argument (recursively into the info list of the risk-set setup), replaced
# by a hostile value, dropped, renamed or duplicated.
propensity_mutations <- function(args) {
  out <- list()
  for (k in seq_along(args)) {
    for (value in propensity_hostile_values) {
      mutated <- args
      mutated[k] <- list(value)
      out[[length(out) + 1L]] <- mutated
    }
    if (is.list(args[[k]]) && !is.data.frame(args[[k]])) {
      for (inner in propensity_list_mutations(args[[k]])) {
        mutated <- args
        mutated[k] <- list(inner)
        out[[length(out) + 1L]] <- mutated
      }
    }
  }
  out
}

propensity_list_mutations <- function(x, depth = 0L) {
  out <- list()
  add <- function(v) out[[length(out) + 1L]] <<- v
  for (j in seq_along(x)) {
    for (value in propensity_hostile_values) {
      v <- x
      v[j] <- list(value)
      add(v)
    }
    add(x[-j])
    if (!is.null(names(x))) {
      renamed <- x
      names(renamed)[j] <- NA
      add(renamed)
      add(c(x[j], x))
      shadowed <- x
      names(shadowed)[j] <- paste0(names(x)[j], "_")
      add(shadowed)
    }
    if (depth == 0L && is.list(x[[j]]) && !is.null(names(x[[j]]))) {
      for (inner in propensity_list_mutations(x[[j]], depth + 1L)) {
        v <- x
        v[j] <- list(inner)
        add(v)
      }
    }
  }
  add(unname(x))
  add(as.pairlist(x))
  out
}

test_that("every propensity routine returns for any hostile argument or record element", {
  old <- options(warn = 2)
  on.exit(options(old))
  for (call in propensity_valid_calls()) {
    expect_false(is.null(do.call(.Call, c(list(call$routine), call$args))))
    mutations <- propensity_mutations(call$args)
    answers <- vapply(mutations, function(args) {
      result <- tryCatch(do.call(.Call, c(list(call$routine), args), quote = TRUE),
                         condition = function(e) e)
      if (inherits(result, "condition")) return(conditionMessage(result))
      if (is.null(result) || is.list(result) || is.logical(result)) return("")
      "an answer of an unexpected type"
    }, "")
    expect_identical(answers[answers != ""], character(0))
    expect_gte(length(answers), length(propensity_hostile_values))
  }
})

test_that("the iteration limit admits exactly maxit iterations, up to the largest integer", {
  fx <- logit_fixture(n = 200L, p = 3L)
  glm_fit <- function(maxit) {
    .Call(vask:::C_vask_ipw_glm_fit, fx$X, fx$y, fx$w, c(1e-12, maxit))
  }
  fast <- function(maxit) {
    .Call(vask:::C_vask_cp04_logit_fast, fx$X, fx$y, fx$w, 1e-12, maxit, 200)
  }
  plain <- glm_fit(50)
  expect_gt(plain$iter, 2L)
  expect_null(glm_fit(plain$iter - 1))
  expect_identical(glm_fit(plain$iter), plain)
  expect_identical(glm_fit(.Machine$integer.max), plain)
  expect_null(glm_fit(2^31))
  cp04 <- fast(50L)
  expect_null(fast(cp04$diagnostics$iter - 1L))
  expect_identical(fast(.Machine$integer.max), cp04)
  expect_identical(fast(2^31 - 0.5), cp04)
})

test_that("the widest designs fit and one column more is refused", {
  set.seed(11)
  n <- 600L
  X <- cbind(1, matrix(rnorm(n * 128L, sd = 0.05), n, 128L))
  y <- as.double(rbinom(n, 1L, 0.5))
  w <- rep(1, n)
  wide <- X[, 1:128]
  plain <- .Call(vask:::C_vask_ipw_glm_fit, wide, y, w, c(1e-10, 50))
  expect_equal(unname(plain$beta), unname(coef(glm_reference(wide, y, w))),
               tolerance = 1e-8)
  expect_false(is.null(.Call(vask:::C_vask_cp04_logit_fast, wide, y, w, 1e-10, 50L, n)))
  expect_null(.Call(vask:::C_vask_ipw_glm_fit, X, y, w, c(1e-10, 50)))
  expect_null(.Call(vask:::C_vask_cp04_logit_fast, X, y, w, 1e-10, 50L, n))

  Z <- cbind(1, matrix(rnorm(n * 256L), n, 256L))
  gi <- rep(1:2, length.out = n)
  first <- function(Z) {
    .Call(vask:::C_vask_ipw_hessian, Z, w, rep(0.3, n), gi, w, c(0.5, 0.5),
          c(n, 2))
  }
  out <- first(Z[, 1:256])
  expect_equal(crossprod(out$H_chol), out$H, tolerance = 1e-12)
  expect_identical(dim(out$A_beta_r), c(256L, 2L))
  expect_null(first(Z))
})

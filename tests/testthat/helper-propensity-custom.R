# Fixtures of the custom and legacy IPW routines.

# Two date slices of a bounded posting layout over n_A A-units, each sorted
# by A-unit, with per-A-unit cohorts, weights and a named design.
custom_panel <- function(n_A = 10L, seed = 2L) {
  set.seed(seed)
  at_s <- sort(sample.int(n_A, 7L))
  at_t <- sort(sample.int(n_A, 8L))
  other <- c(1L, 3L)                      # postings of another date first
  post_a <- c(other, at_s, at_t)
  y <- rnorm(length(post_a))
  list(
    post_a_index = as.integer(post_a),
    post_obs_index = as.integer(seq_along(post_a)) + 0L,
    bounds = c(3L, 2L + length(at_s), 3L + length(at_s), length(post_a)),
    cohorts = sample.int(3L, n_A, replace = TRUE),
    weights = runif(n_A, 0.5, 2),
    design = matrix(rnorm(n_A * 2), n_A, 2,
                    dimnames = list(NULL, c("x1", "x2"))),
    y = y,
    groups = c(1L, 0L, 2L),               # cohort 2 left out
    at_s = at_s, at_t = at_t
  )
}

custom_collect <- function(cp, n = NULL, step = 3L, groups = cp$groups,
                           design = cp$design) {
  ref <- custom_collect_reference(cp, groups)
  if (is.null(n)) n <- length(ref$risk_a_idx)
  native("C_vask_custom_ipw_collect", cp$post_a_index, cp$post_obs_index,
         cp$bounds, cp$cohorts, cp$weights, design, cp$y, groups,
         c(length(cp$cohorts), as.integer(n), step, 2L))
}

custom_collect_reference <- function(cp, groups = cp$groups) {
  both <- intersect(cp$at_s, cp$at_t)
  both <- both[groups[cp$cohorts[both]] >= 1]
  pos_s <- cp$bounds[1] - 1L + match(both, cp$at_s)
  pos_t <- cp$bounds[3] - 1L + match(both, cp$at_t)
  list(risk_a_idx = both, risk_gi = groups[cp$cohorts[both]],
       risk_w = cp$weights[both], y0 = cp$y[cp$post_obs_index[pos_s]],
       y1 = cp$y[cp$post_obs_index[pos_t]],
       Z_use = cp$design[both, , drop = FALSE])
}

# The dense influence column of each model, computed directly.
custom_chunk_reference <- function(first, h, cohorts, groups, units, values,
                                   coefs, scales) {
  F <- length(h)
  out <- matrix(0, F, ncol(groups))
  for (i in seq_len(ncol(groups))) {
    C <- length(coefs[[i]]) / 3
    a <- coefs[[i]][1:C]; b <- coefs[[i]][C + 1:C]; cc <- coefs[[i]][2 * C + 1:C]
    for (k in seq_len(F)) {
      unit <- first + k - 1L
      hit <- match(unit, units[[i]])
      E <- if (is.na(hit)) 0 else values[[i]][hit]
      D <- if (is.na(hit)) 0 else 1
      ck <- cohorts[k]
      if (ck >= 1 && ck <= nrow(groups)) {
        g <- groups[ck, i]
        if (g >= 1 && g <= C) {
          out[k, i] <- (((D - cc[g]) * h[k]) / b[g]) * a[g] + E * scales[i]
        }
      }
    }
  }
  out
}

# A selection-family chunk: 12 state rows in 3 cohorts, 6 A-units, two
# selection models (cohorts 1 and 2) and one treatment model over both.
legacy_fixture <- function(seed = 6L) {
  set.seed(seed)
  H <- 12L; C <- 3L; n_A <- 6L; p <- 2L; q <- 2L
  a_index <- c(1:6, 0L, 0L, 2L, 4L, 0L, 5L)
  state <- list(
    Z = cbind(1, rnorm(H)),
    cohort_index = c(1L, 2L, 1L, 2L, 1L, 3L, 2L, 1L, 1L, 2L, 3L, 1L),
    a_index = a_index,
    w = runif(H, 0.5, 2), U = c(rep(TRUE, 10), FALSE, TRUE),
    rho = runif(H, 0.5, 1), a = runif(C, 0.2, 0.8), mass_U = runif(C, 2, 4)
  )
  spd <- function(k) {
    m <- matrix(rnorm(k * k), k)
    chol(crossprod(m) + diag(k))
  }
  presence <- as.numeric(a_index >= 1 & runif(H) > 0.2)
  dy <- rnorm(H)
  V <- 2L * (p + 1L)
  fits <- list(
    selection_specs = list(list(cohort = 1L, pair = "s1"),
                           list(cohort = 2L, pair = "s2")),
    selections = list(list(coefficients = rnorm(p), H_chol = spd(p)),
                      list(coefficients = rnorm(p), H_chol = spd(p))),
    treatment_specs = list(list(cohorts = c(1L, 2L), selection_ids = c(1L, 2L),
                                pair = "t")),
    treatments = list(list(
      coefficients = rnorm(q), H_chol = spd(q), cross = matrix(rnorm(q * V), q),
      means = c(T = 0.3, M = -0.2, dp = 0.4, dm = 0.6),
      partials = list(upstream = matrix(rnorm(4 * V), 4),
                      beta = matrix(rnorm(4 * q), 4))))
  )
  functions <- list(
    cp04_predict_selection = function(bundle, rows, spec, fit) {
      drop(plogis(bundle$state$Z[rows, , drop = FALSE] %*% fit$coefficients))
    },
    cp04_solve = function(H_chol, M) backsolve(H_chol, forwardsolve(t(H_chol), M)),
    ipw_logit_values = function(X, b) {
      eta <- drop(X %*% b)
      prob <- plogis(eta)
      list(prob = prob, eta = eta, odds = prob / (1 - prob))
    },
    ipw_clip_floor = function(prob) pmax(prob, 0.05),
    cp04_finite = function(x, label) {
      if (!all(is.finite(x))) stop("nonfinite ", label)
      invisible(NULL)
    }
  )
  list(bundle = list(state = state),
       design = list(Z_a = matrix(rnorm(n_A * q), n_A, q)),
       fits = fits, functions = functions,
       pair = function(rows, pair, want_dy) {
         if (want_dy) list(dy = dy[rows]) else list(S = presence[rows])
       })
}

legacy_call <- function(L, chunk = plain(1:12), trt = 1L, sel = 1:2,
                        budget = 1e9, pair = L$pair, functions = L$functions) {
  native("C_gmm_legacy_ipw_chunk", L$bundle, L$design, L$fits, chunk,
         plain(trt), plain(sel), pair, functions, budget)
}

# The same chunk computed directly in R, step for step.
legacy_reference <- function(L, chunk, trt, sel) {
  st <- L$bundle$state; fn <- L$functions; fits <- L$fits
  f <- length(chunk); p <- ncol(st$Z); C <- length(st$a)
  rows <- as.integer(chunk)
  R0 <- matrix(0, f, C)
  for (k in seq_len(f)) {
    r <- rows[k]
    if (st$U[r]) {
      c <- st$cohort_index[r]
      R0[k, c] <- ((if (st$a_index[r] >= 1) 1 else 0) - st$a[c]) * st$w[r] /
        st$mass_U[c]
    }
  }
  store <- list()
  for (id in sel) {
    spec <- fits$selection_specs[[id]]; fit <- fits$selections[[id]]
    s <- list(infl = matrix(0, f, p), pred = numeric(f), pres = numeric(f))
    pos <- which(st$cohort_index[rows] == spec$cohort & st$U[rows])
    if (length(pos)) {
      pred <- fn$cp04_predict_selection(L$bundle, chunk[pos], spec, fit)
      pres <- L$pair(chunk[pos], spec$pair, FALSE)$S
      s$pred[pos] <- pred; s$pres[pos] <- pres
      score <- ((pres - pred) * st$w[rows[pos]]) * st$Z[rows[pos], , drop = FALSE]
      s$infl[pos, ] <- t(fn$cp04_solve(fit$H_chol, t(score)))
    }
    store[[id]] <- s
  }
  out <- vector("list", length(fits$treatments))
  for (id in trt) {
    spec <- fits$treatment_specs[[id]]; fit <- fits$treatments[[id]]
    m <- fit$means
    U_t <- NULL; pres_t <- numeric(f); pred_t <- numeric(f)
    for (l in seq_along(spec$cohorts)) {
      cl <- spec$cohorts[l]; s <- store[[spec$selection_ids[l]]]
      U_t <- cbind(U_t, R0[, cl], s$infl)
      here <- st$cohort_index[rows] == cl
      pres_t[here] <- s$pres[here]; pred_t[here] <- s$pred[here]
    }
    pos <- which(pres_t == 1)
    direct <- cbind(0, 0, rep(-m[["dp"]], f), rep(-m[["dm"]], f))
    score <- matrix(0, f, ncol(L$design$Z_a))
    if (length(pos)) {
      X <- L$design$Z_a[st$a_index[rows[pos]], , drop = FALSE]
      dy <- L$pair(chunk[pos], spec$pair, TRUE)$dy
      lv <- fn$ipw_logit_values(X, fit$coefficients)
      floored <- fn$ipw_clip_floor(pred_t[pos])
      for (i in seq_along(pos)) {
        k <- pos[i]; r <- rows[k]; c <- st$cohort_index[r]
        D <- if (c == spec$cohorts[1]) 1 else 0
        W <- (st$a[c] * st$w[r]) / (floored[i] * st$rho[r])
        score[k, ] <- X[i, ] * ((D - lv$prob[i]) * W)
        direct[k, 1] <- (D * W * (dy[i] - m[["T"]])) / m[["dp"]]
        Xc <- (1 - D) * W * lv$odds[i]
        direct[k, 2] <- ((dy[i] - m[["M"]]) * Xc) / m[["dm"]]
        direct[k, 3] <- direct[k, 3] + D * W
        direct[k, 4] <- direct[k, 4] + Xc
      }
    }
    G <- U_t %*% t(fit$cross) + score
    B <- t(fn$cp04_solve(fit$H_chol, t(G)))
    S <- (U_t %*% t(fit$partials$upstream) + direct) + B %*% t(fit$partials$beta)
    out[[id]] <- list(phi = S[, 1] - S[, 2])
  }
  out
}

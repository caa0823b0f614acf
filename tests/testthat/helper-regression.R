# Fixtures and independent reference computations for the WLS compression,
# the centred Gram matrices and the batch solve.

# Blocks of a pooled regression with one level per block: rows of
# sqrt(w) * (1, Z, y) for block sizes `sizes`, t slope columns.
wls_blocks <- function(sizes = c(4L, 1L, 7L, 5L), t = 2L, seed = 3L) {
  cp08_with_seed(seed, lapply(seq_along(sizes), function(b) {
    M <- sizes[b]
    w <- runif(M, 0.5, 2)
    Z <- matrix(round(rnorm(M * t), 3), M, t)
    y <- b + drop(Z %*% seq(0.5, -0.5, length.out = t)) + rnorm(M, sd = 0.2)
    list(w = w, Z = Z, y = y, block = sqrt(w) * cbind(1, Z, y))
  }))
}

wls_call <- function(blocks, t, masks = NULL, tol = 1e-10) {
  if (is.null(masks)) masks <- rep(list(logical(t)), length(blocks))
  .Call(vask:::C_vask_wls_compress,
        list(lapply(blocks, `[[`, "block"), masks, t, tol))
}

# The same pooled fit by lm.wfit on the unscaled rows with a dummy per
# block; a masked column of a block is replaced by its weighted block mean
# (masking removes its within-block variation).
wls_reference <- function(blocks, t, masks = NULL) {
  B <- length(blocks)
  pieces <- lapply(seq_len(B), function(b) {
    x <- blocks[[b]]
    Z <- x$Z
    if (!is.null(masks)) {
      for (j in which(masks[[b]] %in% TRUE)) Z[, j] <- sum(x$w * Z[, j]) / sum(x$w)
    }
    level <- matrix(0, nrow(Z), B)
    level[, b] <- 1
    list(X = cbind(level, Z), y = x$y, w = x$w)
  })
  X <- do.call(rbind, lapply(pieces, `[[`, "X"))
  fit <- lm.wfit(X, unlist(lapply(pieces, `[[`, "y")),
                 unlist(lapply(pieces, `[[`, "w")))
  list(levels = unname(fit$coefficients[seq_len(B)]),
       beta = unname(fit$coefficients[B + seq_len(t)]),
       rss = sum(fit$weights * fit$residuals^2),
       within = within_gram(pieces, B, t))
}

# Cross-product of the block-centred (weighted) design and response.
within_gram <- function(pieces, B, t) {
  G <- matrix(0, t + 1, t + 1)
  for (x in pieces) {
    V <- cbind(x$X[, B + seq_len(t), drop = FALSE], x$y)
    centred <- sweep(V, 2, colSums(x$w * V) / sum(x$w))
    G <- G + crossprod(centred, x$w * centred)
  }
  G
}

# An unbalanced panel on the sparse layout: a DR simulation with `drop`
# observations removed, the posting arrays of observed (unit, date) pairs
# only, and the 3 x T date table (first, last, count).
incomplete_fixture <- function(n_units = 60L, drop = 40L, seed = 13L) {
  df <- dr_simulate(n_units, seed = seed)
  if (drop > 0L) df <- df[-cp08_with_seed(seed + 1L, sample(nrow(df), drop)), ]
  panel <- cp08_panel(df)
  sp <- cp08_sparse_layout(panel)
  counts <- ifelse(sp$bounds[1, ] > 0, sp$bounds[2, ] - sp$bounds[1, ] + 1L, 0L)
  c(panel, list(sparse = sp, date_table = rbind(sp$bounds, as.integer(counts))))
}

# Frame rows (of `rows`) whose A-unit is observed at both dates.
incomplete_observed <- function(p, rows, s, t) {
  rows[!is.na(cp08_ref_dy(p, rows, s, t))]
}

# Arguments of the OR supports routine for supports given as (cohort, s, t)
# triples over the fixture's cohort_order.
or_supports_args <- function(p, triples, rho = rep(1, length(triples)),
                             control = list(c(1L, 1L, 4L, 3L, 0L), c(2L, 3L), 1)) {
  sup <- sapply(triples, function(x)
    as.integer(c(p$cohort_first[x[1]], p$cohort_last[x[1]], x[2], x[3])))
  list(y = p$y, post_a_index = p$sparse$post_a_index,
       post_obs_index = p$sparse$post_obs_index, date_table = p$date_table,
       row_list = p$cohort_order, row_units = p$a_index, row_weights = p$w,
       covariates = p$Z_a, supports = matrix(sup, 4), multipliers = rho,
       control = control)
}

# The record of one OR support from the data frame (intercept flag set,
# intercept column 1).
or_support_reference <- function(p, triple, rho, cols, intercept = TRUE) {
  rows <- p$cohort_order[p$cohort_first[triple[1]]:p$cohort_last[triple[1]]]
  obs <- incomplete_observed(p, rows, triple[2], triple[3])
  w <- p$w[obs]
  Z <- p$Z_a[p$a_index[obs], cols, drop = FALSE]
  dy <- cp08_ref_dy(p, obs, triple[2], triple[3])
  x <- cbind(if (intercept) 1, rho * Z, dy)
  list(gram = crossprod(x, w * x), first = if (intercept) rho * Z[1, ] else 0 * cols,
       constant = if (intercept) apply(rho * Z, 2, function(v) all(v == v[1])) else
         rep(TRUE, length(cols)),
       sums = colSums(w * Z), maxima = apply(abs(Z), 2, max),
       counts = c(length(obs), sum(w), sum(w * dy), sum(p$w[rows]), length(rows),
                  sum(w) / sum(p$w[rows])))
}

# Arguments of the DR treatment fit of cohorts `groups` at pair (s, t)
# against the OR fit (lambda, alpha, gamma) on covariate columns 2 and 3.
trt_fit_args <- function(p, groups, s, t, or_model, factors = c(1, 1, 1, 1),
                         n_r = NULL, tol = 1e-14, maxit = 100) {
  rows <- incomplete_observed(p, which(p$cohort_index %in% groups), s, t)
  if (is.null(n_r)) n_r <- length(rows)
  list(y = p$y, post_a_index = p$sparse$post_a_index,
       post_obs_index = p$sparse$post_obs_index,
       pair_ranges = as.integer(c(p$sparse$bounds[, s], p$sparse$bounds[, t])),
       row_groups = p$cohort_index, row_units = p$a_index, row_weights = p$w,
       covariates = p$Z_a, group_ids = as.integer(groups), group_factors = factors,
       columns = list(1:3, 2:3), or_model = or_model,
       control = c(length(rows), 0, n_r, tol, maxit))
}

# The DR treatment fit record from glm and plain R, rows in frame order.
trt_fit_reference <- function(p, args) {
  groups <- args$group_ids
  G <- length(groups)
  rows <- incomplete_observed(p, which(p$cohort_index %in% groups), 
                              match(args$pair_ranges[1], p$sparse$bounds[1, ]),
                              match(args$pair_ranges[3], p$sparse$bounds[1, ]))
  s <- match(args$pair_ranges[1], p$sparse$bounds[1, ])
  t <- match(args$pair_ranges[3], p$sparse$bounds[1, ])
  g <- match(p$cohort_index[rows], groups)
  X <- p$Z_a[p$a_index[rows], 1:3]
  V <- args$or_model[[1]][1] * p$Z_a[p$a_index[rows], 2:3]
  D <- as.numeric(g == 1)
  w <- args$group_factors[G + g] * p$w[rows]
  N <- args$control[1]
  fit <- suppressWarnings(glm(D ~ 0 + X, family = binomial(), weights = w,
                              control = glm.control(epsilon = 1e-14, maxit = 100)))
  mu <- unname(fitted(fit))
  odds <- mu / (1 - mu)
  dy <- cp08_ref_dy(p, rows, s, t)
  e <- dy - (drop(V %*% args$or_model[[2]]) + args$or_model[[1]][2])
  wT <- w * D
  wC <- (1 - D) * w * odds
  pT <- sum(wT) / N; pC <- sum(wC) / N
  Tdy <- sum(wT * dy) / sum(wT); Cdy <- sum(wC * dy) / sum(wC)
  Tres <- sum(wT * e) / sum(wT); Cres <- sum(wC * e) / sum(wC)
  mT <- colSums(wT * V) / sum(wT); mC <- colSums(wC * V) / sum(wC)
  f <- ifelse(args$group_factors[1:G] > 1e-6, -1 / (N * args$group_factors[1:G]), 0)
  by_group <- function(v) sapply(seq_len(G), function(k) sum(v[g == k])) * f
  list(beta = unname(coef(fit)),
       U = chol(crossprod(X, w * mu * (1 - mu) * X) / N),
       scores = t(sapply(1:3, function(j) by_group(X[, j] * (D - mu) * w))),
       res = rbind(by_group((e - Tres) * wT / pT), by_group((e - Cres) * wC / pC),
                   by_group(wT), by_group(wC)),
       res_deriv = rbind(0, colSums((e - Cres) * wC * X) / (pC * N), 0, colSums(wC * X) / N),
       dy = rbind(by_group((dy - Tdy) * wT / pT), by_group((dy - Cdy) * wC / pC),
                  by_group(wT), by_group(wC)),
       dy_deriv = rbind(0, colSums((dy - Cdy) * wC * X) / (pC * N), 0, colSums(wC * X) / N),
       estimates = c(Tres, Cres, pT, pC, Tres, Cres, Tres - Cres, Tdy, Cdy, Tdy - Cdy,
                     Tres, (Tdy - Cdy) - sum((mT - mC) * args$or_model[[2]])),
       means = list(mT, mC, mT - mC),
       summary = c(min(mu), max(mu), length(rows), 0, 0, max(w)))
}

# Every argument of a fallback routine, every element of its list arguments
# and the first, middle and last entry of its integer arguments replaced by
# hostile values: the routine must return (a value or NULL) without any
# condition, warnings included (they run as errors here). Returns the
# failing cases.
regression_fallback_sweep <- function(routine, args) {
  bad <- character(0)
  old <- options(warn = 2)
  on.exit(options(old))
  check <- function(call_args, label) {
    outcome <- hostile_outcome(routine, call_args)
    if (!identical(outcome, "returned")) bad <<- c(bad, paste(routine, label, outcome))
  }
  pool <- hostile_values()
  for (name in names(args)) {
    for (label in names(pool)) {
      call_args <- args
      call_args[name] <- list(pool[[label]])
      check(call_args, paste(name, label))
    }
    x <- args[[name]]
    if (is.list(x)) {
      for (j in seq_along(x)) for (label in names(pool)) {
        call_args <- args
        call_args[[name]][j] <- list(pool[[label]])
        check(call_args, paste0(name, "[[", j, "]] ", label))
      }
    }
    if (is.integer(x) && length(x) > 0) {
      for (at in unique(c(1L, (length(x) + 1L) %/% 2L, length(x)))) {
        for (v in hostile_indices(length(x))) {
          call_args <- args
          call_args[[name]][at] <- v
          check(call_args, paste(name, at, v))
        }
      }
    }
  }
  bad
}

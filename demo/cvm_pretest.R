# A Cramer-von Mises pretest of conditional parallel trends on simulated
# pre-treatment data: the inverse-probability-weighted difference of
# pre-period outcome changes, cumulated over the covariate grid, squared and
# averaged; its null distribution by a cluster multiplier bootstrap with the
# estimation effect of the propensity logit. The statistic and every
# replicate are computed twice: through the native CPT accumulator and
# bootstrap, and directly in R with plain loops over units and grid points.
#
#   Rscript demo/cvm_pretest.R          (with vask installed)
#   demo("cvm_pretest", package = "vask")

cpt_routine <- function(name) get(paste0("C_vask_cpt_", name), envir = asNamespace("vask"))

# ---- simulated pre-treatment panel -----------------------------------------
# Units carry two discrete covariates (so units share grid points), belong to
# clusters, are treated with a logit propensity, and show two pre-period
# outcome changes, some of them missing. With `violation` > 0 the treated
# units' trends depend on the first covariate: conditional parallel trends
# fail.
simulate_pretest <- function(n_units, n_clusters, violation = 0, seed = 1) {
  set.seed(seed)
  X <- cbind(sample(0:5, n_units, TRUE), sample(0:3, n_units, TRUE))
  D <- rbinom(n_units, 1, plogis(-0.5 + 0.3 * X[, 1] - 0.4 * X[, 2]))
  trend <- 0.2 * X[, 1] - 0.1 * X[, 2] + violation * D * (X[, 1] - 2.5)
  dY <- trend + matrix(rnorm(2 * n_units), n_units, 2)
  dY[sample(length(dY), n_units %/% 10)] <- NA
  list(X = X, D = D, dY = dY, cluster = sample.int(n_clusters, n_units, TRUE),
       n_clusters = n_clusters)
}

# Propensity logit, its fitted odds and each unit's influence on the
# coefficients (one row per unit).
propensity_fit <- function(data) {
  Z <- cbind(1, data$X)
  fit <- glm.fit(Z, data$D, family = binomial())
  p <- fit$fitted.values
  hessian <- crossprod(Z * sqrt(p * (1 - p))) / nrow(Z)
  list(Z = Z, odds = p / (1 - p),
       influence = (Z * (data$D - p)) %*% solve(hessian))
}

# ---- through the native routines ---------------------------------------------
pretest_native <- function(data, W, chunk_units = 64L) {
  U <- nrow(data$X)
  ps <- propensity_fit(data)
  grid <- .Call(cpt_routine("distinct_grid"), data$X + 0)
  w <- rep(1, U)
  p0 <- mean(data$D * w)
  p1 <- mean((1 - data$D) * w * ps$odds)
  C <- ncol(ps$Z)
  acc <- .Call(cpt_routine("acc_init"), as.integer(c(grid$n_distinct, 2L, C,
                                                     data$n_clusters, U, 0L)))
  # Rows are (unit, period) pairs fed in chunks of units; the selection keeps
  # the rows whose outcome change is observed. The logit's influence enters
  # the first period's row of each unit.
  for (start in seq(1L, U, by = chunk_units)) {
    u <- start:min(U, start + chunk_units - 1L)
    units <- c(u, u)
    dy <- c(data$dY[u, 1], data$dY[u, 2])
    sel <- which(!is.na(dy))
    r <- units[sel]
    vectors <- list(as.double(data$D[r]), w[r], ps$odds[r], rep(1, length(r)), dy[sel])
    matrices <- list(NULL, ps$Z[r, , drop = FALSE], NULL)
    xc <- list(rbind(ps$influence[u, , drop = FALSE], matrix(0, length(u), C)))
    ok <- .Call(cpt_routine("acc_add_fast"), acc, 1L, units, sel, vectors, matrices,
                xc, c(p0, p1, 0, C, 0), grid$map, data$cluster)
    stopifnot(isTRUE(ok))
  }
  piece <- .Call(cpt_routine("acc_finalize"), acc, grid$z, grid$mult, grid$map,
                 data$cluster, list(U, c(1, -1), c(p0, p1), U, U))
  piece$zd <- grid$z
  statistic <- sum((piece$J / U)^2 * (piece$mult * (U / piece$M)))
  replicates <- .Call(cpt_routine("batch_cvmb"), W, list(piece), U)
  list(statistic = statistic, replicates = replicates,
       p_value = mean(replicates >= statistic))
}

# ---- directly in R: loops over units and grid points -----------------------
pretest_loops <- function(data, W) {
  U <- nrow(data$X)
  ps <- propensity_fit(data)
  X <- data$X
  first <- which(!duplicated(X))           # grid: distinct covariate rows
  z <- X[first, , drop = FALSE]
  G <- nrow(z)
  mult <- vapply(seq_len(G), function(g) sum(X[, 1] == z[g, 1] & X[, 2] == z[g, 2]), 0)
  p0 <- mean(data$D)
  p1 <- mean((1 - data$D) * ps$odds)
  L <- data$n_clusters; C <- ncol(ps$Z)
  # Per grid point: the weighted moment below it (J), its two normalised
  # parts (R), and the derivative of the control part in the logit (dR).
  J <- numeric(G); R <- matrix(0, G, 2); dR <- matrix(0, G, C)
  for (g in seq_len(G)) {
    for (i in seq_len(U)) {
      if (!all(X[i, ] <= z[g, ])) next
      for (t in 1:2) {
        y <- data$dY[i, t]
        if (is.na(y)) next
        treated <- data$D[i] * y / p0
        control <- (1 - data$D[i]) * ps$odds[i] * y / p1
        J[g] <- J[g] + treated - control
        R[g, ] <- R[g, ] + c(treated, control) / U
        dR[g, ] <- dR[g, ] - control * ps$Z[i, ]
      }
    }
  }
  # Derivative of the control normaliser p1 in the logit coefficients.
  dp1 <- numeric(C)
  for (i in seq_len(U)) for (t in 1:2) {
    if (!is.na(data$dY[i, t]))
      dp1 <- dp1 + (1 - data$D[i]) * ps$odds[i] * ps$Z[i, ]
  }
  Lmat <- matrix(0, C, G)
  for (g in seq_len(G)) Lmat[, g] <- (dR[g, ] + R[g, 2] * dp1 / p1) / U
  # Cluster contributions F[l, g]: the units' moments below g, less the
  # effect of the estimated normalisers, plus the logit's estimation effect.
  F <- matrix(0, L, G)
  for (g in seq_len(G)) {
    for (i in seq_len(U)) {
      l <- data$cluster[i]
      for (t in 1:2) {
        y <- data$dY[i, t]
        if (is.na(y)) next
        if (all(X[i, ] <= z[g, ]))
          F[l, g] <- F[l, g] + data$D[i] * y / p0 - (1 - data$D[i]) * ps$odds[i] * y / p1
        F[l, g] <- F[l, g] - data$D[i] / p0 * R[g, 1] +
          (1 - data$D[i]) * ps$odds[i] / p1 * R[g, 2]
      }
      F[l, g] <- F[l, g] + sum(ps$influence[i, ] * Lmat[, g])
    }
  }
  statistic <- 0
  for (g in seq_len(G)) statistic <- statistic + (J[g] / U)^2 * mult[g]
  replicates <- numeric(nrow(W))
  for (b in seq_len(nrow(W))) {
    for (g in seq_len(G)) {
      x <- sum(W[b, ] * F[, g])
      replicates[b] <- replicates[b] + (x / U)^2 * mult[g]
    }
  }
  list(statistic = statistic, replicates = replicates,
       p_value = mean(replicates >= statistic))
}

# Rademacher multipliers, one column per cluster.
rademacher <- function(B, L, seed = 99) {
  set.seed(seed)
  matrix(sample(c(-1, 1), B * L, TRUE), B, L)
}

# A caller that only wants the functions above defines `vask_demo_quiet`.
if (!exists("vask_demo_quiet")) {
  B <- 199L
  for (violation in c(0, 0.6)) {
    data <- simulate_pretest(n_units = 500L, n_clusters = 40L, violation = violation)
    W <- rademacher(B, data$n_clusters)
    native <- pretest_native(data, W)
    direct <- pretest_loops(data, W)
    cat(sprintf("violation %.1f: CvM statistic %.6g, bootstrap p-value %.3f (%d draws)\n",
                violation, native$statistic, native$p_value, B))
    cat(sprintf("  native vs loops: statistic rel. diff %.2g, replicates max rel. diff %.2g, same p-value: %s\n",
                abs(native$statistic - direct$statistic) / direct$statistic,
                max(abs(native$replicates - direct$replicates) / direct$replicates),
                identical(native$p_value, direct$p_value)))
  }
}

# Fixtures of the frozen-operator kernels: the cp08 simulated panel laid out
# with date bounds (only observed postings, A-sorted per date), frozen
# records built in R, and independent reference computations that read the
# outcomes from the data frame, not from the posting arrays.

# The bounded-layout arrays of a cp08 fixture panel, with the frame and the
# unit design. Calendar dates are the date columns of the bounds.
sparse_fixture <- function(panel = cp08_fixture()) {
  sp <- cp08_sparse_layout(panel)
  list(panel = panel,
       args = list(outcomes = panel$y, post_a_index = sp$post_a_index,
                   post_obs_index = sp$post_obs_index,
                   rows = seq_along(panel$cohort_index),
                   cohort_index = panel$cohort_index, a_index = panel$a_index,
                   w = panel$w, date_bounds = sp$bounds,
                   source_design = panel$Z_a))
}

sparse_call <- function(routine, args) cp08_call(routine, args)

# Per-row support quantities from the data frame: present (cohort match and
# observed at both dates), the difference and the rate
# (w (present - [a != 0] x)) / y for rows of the support's cohort.
sparse_ref_support <- function(panel, rows, sup, par) {
  h <- panel$cohort_index[rows]
  a <- panel$a_index[rows]
  w <- panel$w[rows]
  n_s <- ncol(sup)
  present <- matrix(FALSE, length(rows), n_s)
  delta <- matrix(0, length(rows), n_s)
  rate <- matrix(0, length(rows), n_s)
  for (j in seq_len(n_s)) {
    own <- h == sup[1, j]
    d <- ifelse(a > 0, cp08_ref_dy(panel, rows, sup[2, j], sup[3, j]), NA)
    present[, j] <- own & !is.na(d)
    delta[present[, j], j] <- d[present[, j]]
    rate[own, j] <- (w[own] * (present[own, j] - (a[own] != 0) * par[1, j])) / par[2, j]
  }
  list(present = present, delta = delta, rate = rate)
}

# ---- frozen OR record --------------------------------------------------------

# Supports (cohort, s, t): 1 treated cohort 1 over 2 -> 4, 2 control cohort
# 3 over 2 -> 4, 3 cohort 2 over 2 -> 4, 4 control cohort 3 over 1 -> 5, 5
# cohort 1 over 1 -> 5. Blocks: 1 owner 1 on controls {2, 3} with scores,
# 2 owner 2 on control {4} with scores, 3 owner 1 on control {2} without.
# Links: (block 1, support 1), (block 2, support 5), (block 3, support 3).
or_record <- function(intercept = 1L) {
  list(
    intercept,
    matrix(c(1L, 2L, 4L, 3L, 2L, 4L, 2L, 2L, 4L, 3L, 1L, 5L, 1L, 1L, 5L), 3),
    matrix(c(0.4, 2, 1.5, 0.3, 3, 0.7, 0.2, 1.5, 1.1, 0.5, 2.5, 0.9, 0.6, 4, 1.3), 3),
    matrix(c(1L, 1L, 2L, 1L, 2L, 1L,
             2L, 3L, 1L, 3L, 1L, 1L,
             1L, 4L, 2L, 4L, 1L, 0L), 6),
    matrix(c(0.8, 0.3, 4, 0.2, 1.2, -0.1, 2.5, 0.4, 1, 0.15, 3, -0.3), 4),
    matrix(c(1L, 2L, 1L, 2L, 1L, 3L, 1L, 3L, 1L, 5L), 5),
    c(2L, 3L, 2L),
    c(0.4, -0.7, 0.25),
    c(0.05, -0.1, 0.2),
    c(0.1, 1.9, -0.2, 0.3, 2.1),
    c(2L, 3L, 4L, 2L),
    c(0.5, -0.25, 1.5, 0.75),
    c(2L, 3L, 4L),
    c(0.3, -0.1, 0.2, 0.4, -0.6),
    matrix(c(1L, 1L, 1L, 2L, 5L, 3L, 3L, 3L, 4L), 3),
    matrix(c(0.2, 5, 0.3, 0.1, 2, -0.4, -0.3, 3, 0.6), 3),
    c(0.2, 0.3, -0.5, 0.1, 0.7))
}

# phi of the sparse OR estimator, row by row from the record's formulas.
or_sparse_reference <- function(panel, rows, rec) {
  intercept <- rec[[1]]; sup <- rec[[2]]; spar <- rec[[3]]; blk <- rec[[4]]
  bpar <- rec[[5]]; own <- rec[[6]]; kept <- rec[[7]]; beta <- rec[[8]]
  smean <- rec[[9]]; bmeans <- rec[[10]]; ctrl <- rec[[11]]; afor <- rec[[12]]
  fsup <- rec[[13]]; bfor <- rec[[14]]; lnk <- rec[[15]]; lpar <- rec[[16]]
  adj <- rec[[17]]
  s <- sparse_ref_support(panel, rows, sup, spar)
  phi <- matrix(0, length(rows), ncol(lnk))
  for (r in seq_along(rows)) {
    a <- panel$a_index[rows[r]]
    w <- panel$w[rows[r]]
    z <- if (a > 0) panel$Z_a[a, ] else rep(NA, ncol(panel$Z_a))
    span <- function(start, count) if (count > 0) start + seq_len(count) - 1L else integer(0)
    acc <- numeric(length(kept))
    value <- numeric(ncol(blk))
    fit_of <- function(o, lambda) {
      k <- span(own[1, o], own[2, o])
      sum(lambda * z[kept[k]] * beta[k])
    }
    for (b in seq_len(ncol(blk))) {
      o <- blk[1, b]
      k <- span(own[1, o], own[2, o])
      lambda <- bpar[1, b]
      T <- 0; U <- 0; score <- numeric(length(k))
      for (i in span(blk[4, b], blk[5, b])) {
        j <- ctrl[i]
        U <- U + s$rate[r, j] * afor[i]
        if (!s$present[r, j]) next
        g <- (w * spar[3, j]) * ((s$delta[r, j] - bpar[2, b]) - fit_of(o, lambda))
        T <- T + g
        m <- bmeans[span(blk[2, b], blk[3, b])]
        score <- score + g * (lambda * z[kept[k]] - intercept * m)
      }
      value[b] <- if (intercept == 1L) ((T - bpar[4, b]) + U) / bpar[3, b] else 0
      if (blk[6, b] == 1L) acc[k] <- acc[k] + score
    }
    for (o in seq_len(ncol(own))) {
      k <- span(own[1, o], own[2, o])
      f <- fsup[span(own[3, o], own[4, o])]
      B <- matrix(bfor[span(own[5, o], own[2, o] * own[4, o])], own[2, o])
      acc[k] <- (acc[k] - smean[k]) + drop(B %*% s$rate[r, f])
    }
    for (l in seq_len(ncol(lnk))) {
      b <- lnk[1, l]; j <- lnk[2, l]; o <- blk[1, b]
      k <- span(own[1, o], own[2, o])
      A <- sum(acc[k] * adj[span(lnk[3, l], length(k))])
      V <- if (s$present[r, j]) {
        ((w * spar[3, j]) * (((s$delta[r, j] - bpar[2, b]) - fit_of(o, bpar[1, b])) -
                               lpar[1, l])) / lpar[2, l]
      } else 0
      phi[r, l] <- ((V - value[b]) - A) + s$rate[r, j] * lpar[3, l]
    }
  }
  phi
}

# ---- frozen DR record ---------------------------------------------------------

# Supports over 2 -> 4: 1 cohort 1, 2 cohort 3, 3 cohort 2. Two global beta
# blocks on the OR columns (2, 3) of the design, controls {2} and {2, 3};
# two treatment models (treated 1, controls 2, 3; treated 3, control 2) on
# treatment columns (1, 2), with three and one link positions.
dr_record <- function(intercept = 1L, or_cols = c(2L, 3L)) {
  l <- length(or_cols)
  g <- 2L
  t <- 5L
  list(
    intercept,
    matrix(c(1L, 2L, 4L, 3L, 2L, 4L, 2L, 2L, 4L), 3),
    matrix(c(0.4, 2, 1.5, 0.3, 3, 0.7, 0.2, 1.5, 1.1), 3),
    if (l > 0) matrix(c(1L, 1L, 1L, 2L, 2L, 5L), 3) else matrix(integer(0), 3, 0),
    if (l > 0) matrix(c(0.9, 0.3, 0.1, 1.9, 1.1, -0.2, 0.2, 2.2)[seq_len(2 * (l + 2))], l + 2)
    else matrix(numeric(0), 2, 0),
    if (l > 0) c(2L, 2L, 3L) else integer(0),
    or_cols,
    c(0.4, -0.7)[seq_len(l)],
    if (l > 0) c(1L, 3L) else integer(0),
    c(0.3, -0.1, 0.2, 0.4)[seq_len(2 * l)],
    c(1L, 2L),
    matrix(c(1L, 3L, 1L, 3L, 4L, 2L, 4L, 1L), 4),
    matrix(c(1.1, 0.2, 0.5, -0.3, 2.5, 3.5, 0.9, -0.1, 0.1, 0.4, 1.5, 2), 6),
    c(1L, 2L, 3L, 3L, 2L),
    matrix(c(-0.3, 0.6, 0.2, -0.5), 2),
    seq(-0.45, 0.5, length.out = g * t),
    matrix(seq(0.3, -0.4, length.out = 4 * g * 2), 4 * g),
    seq(-0.2, 0.35, length.out = 4 * t),
    matrix(c(0.25, -0.15, 0.05, 0.3)[seq_len(2 * l)], l, 2),
    c(2L, 4L, 1L, 3L))
}

# The prepare outputs from the record's formulas.
dr_prepare_reference <- function(panel, rows, rec) {
  intercept <- rec[[1]]; sup <- rec[[2]]; spar <- rec[[3]]; blk <- rec[[4]]
  bpar <- rec[[5]]; ctrl <- rec[[6]]; oc <- rec[[7]]; beta <- rec[[8]]
  fsup <- rec[[9]]; l <- length(oc); forcing <- matrix(rec[[10]], l)
  tc <- rec[[11]]; mdl <- rec[[12]]; mpar <- rec[[13]]; msup <- rec[[14]]
  gamma <- rec[[15]]; g <- length(tc); cross <- matrix(rec[[16]], g)
  N <- length(rows)
  s <- sparse_ref_support(panel, rows, sup, spar)
  a <- panel$a_index[rows]; w <- panel$w[rows]
  Z <- panel$Z_a[pmax(a, 1L), , drop = FALSE]
  score <- matrix(0, N, l)
  for (b in seq_len(ncol(blk))) {
    for (i in blk[1, b] + seq_len(blk[2, b]) - 1L) {
      j <- ctrl[i]
      X <- bpar[1, b] * Z[, oc, drop = FALSE]
      e <- (s$delta[, j] - bpar[2, b]) - drop(X %*% beta)
      d <- sweep(X, 2, intercept * bpar[-(1:2), b])
      score <- score + ifelse(s$present[, j], (w * spar[3, j]) * e, 0) * d
    }
  }
  if (l > 0) score <- score + s$rate[, fsup, drop = FALSE] %*% t(forcing)
  n_tm <- ncol(mdl)
  rhs <- matrix(0, N, g * n_tm)
  direct <- matrix(0, N, 4 * n_tm)
  for (k in seq_len(n_tm)) {
    pos <- mdl[1, k] + seq_len(mdl[2, k]) - 1L
    cols <- (k - 1L) * g + seq_len(g)
    dc <- 4L * (k - 1L) + 1:4
    p <- mpar[, k]
    eta <- drop(Z[, tc, drop = FALSE] %*% gamma[, k])
    prob <- plogis(eta)
    odds <- ifelse(prob >= 0.999999, 0.999999 / (1 - 0.999999), exp(eta))
    direct[, dc[3]] <- -p[5]
    direct[, dc[4]] <- -p[6]
    for (q in seq_along(pos)) {
      j <- msup[pos[q]]
      on <- s$present[, j]
      D <- as.numeric(q == 1L)
      omega <- w * spar[3, j]
      e <- s$delta[, j] - (p[2] + drop((p[1] * Z[, oc, drop = FALSE]) %*% beta))
      rhs[on, cols] <- (omega * (D - prob))[on] * Z[on, tc, drop = FALSE]
      direct[on, dc[1]] <- ((omega * D) * (e - p[3]) / p[5])[on]
      direct[on, dc[2]] <- ((omega * (1 - D) * odds) * (e - p[4]) / p[6])[on]
      direct[on, dc[3]] <- direct[on, dc[3]] + (omega * D)[on]
      direct[on, dc[4]] <- direct[on, dc[4]] + (omega * (1 - D) * odds)[on]
    }
    rhs[, cols] <- rhs[, cols] + s$rate[, msup[pos], drop = FALSE] %*% t(cross[, pos, drop = FALSE])
  }
  list(up = s$rate, or_score = score, rhs = rhs, direct = direct)
}

# The assembled phi from prepared inputs.
dr_assemble_reference <- function(up, beta_if, direct, xi, rec, passed) {
  mdl <- rec[[12]]; msup <- rec[[14]]; g <- length(rec[[11]])
  partials <- rec[[17]]; U <- matrix(rec[[18]], 4); load <- rec[[19]]
  links <- rec[[20]]
  phi <- matrix(0, nrow(up), length(links))
  for (k in seq_len(passed)) {
    pos <- mdl[1, k] + seq_len(mdl[2, k]) - 1L
    A <- matrix(partials[, k], 4)
    dc <- 4L * (k - 1L) + 1:4
    v <- ((direct[, dc[1]] - direct[, dc[2]]) - drop(beta_if %*% load[, k])) -
      drop(xi[[k]] %*% A[2, ]) + drop(up[, msup[pos], drop = FALSE] %*% (U[1, pos] - U[2, pos]))
    phi[, links[mdl[3, k] + seq_len(mdl[4, k]) - 1L]] <- v
  }
  phi
}

# ---- hostile sweeps ------------------------------------------------------------

# The outcome of one call, "modified" when an argument differs afterwards
# from its serialized copy taken before the call.
sparse_hostile_outcome <- function(routine, args) {
  before <- serialize(args, NULL)
  outcome <- hostile_outcome(routine, args)
  if (!identical(serialize(args, NULL), before)) outcome <- "modified"
  outcome
}

# Every field of the record argument `field` replaced by every hostile
# value, and the first, middle and last element of every integer or double
# field overwritten; returns the calls whose outcome was neither a result
# nor a classed refusal, or that modified an argument.
sparse_record_sweep <- function(routine, args, field = "record") {
  bad <- character(0)
  pool <- hostile_values()
  record <- args[[field]]
  note <- function(args, label) {
    outcome <- sparse_hostile_outcome(routine, args)
    if (!outcome %in% c("returned", "refused")) bad <<- c(bad, paste(label, outcome))
  }
  for (k in seq_along(record)) {
    for (label in names(pool)) {
      call_args <- args
      call_args[[field]][k] <- list(pool[[label]])
      note(call_args, paste(field, k, label))
    }
    x <- record[[k]]
    if (!is.numeric(x) || length(x) == 0L) next
    values <- if (is.integer(x)) hostile_indices(length(x))
              else list(NA_real_, NaN, Inf, -Inf, 0, -1e308)
    for (at in unique(c(1L, (length(x) + 1L) %/% 2L, length(x)))) {
      for (v in values) {
        call_args <- args
        call_args[[field]][[k]][at] <- v
        note(call_args, paste(field, k, at, format(v)))
      }
    }
  }
  bad
}

# ---- fixed operator record of the complete panel ---------------------------------

# One block over gather columns (1, 2) with control cohort 3 on design
# columns (2, 3); models targeting cohorts 1 and 2. Mode 1 adds two
# families (risk cohorts {1, 3} and {2, 3}) on treatment columns (1, 2).
complete_record <- function(mode = 0L) {
  fam <- mode == 1L
  list(mode, matrix(c(1L, 2L, 1L, 2L, 1L, 1L), 6), matrix(c(0.9, 0.3, 2.5, 0.4), 4),
       c(2L, 3L), c(0.4, -0.7), c(0.1, 1.9), 3L,
       matrix(c(1L, 1L, if (fam) 1L else 0L, 1L, 1L, 3L, if (fam) 2L else 0L, 2L), 4),
       matrix(c(0.15, 0.2, 5, 0.5, -0.3, 2.5, 3.5, -0.05, 0.1, 2, 0.1, 0.4, 1.5, 2), 7),
       c(0.2, 0.3, -0.5, 0.1),
       if (fam) c(0.3, -0.2, 0.1, 0.25) else numeric(0),
       if (fam) matrix(c(1L, 2L, 3L, 2L), 2) else matrix(integer(0), 2, 0),
       if (fam) c(1L, 3L, 2L, 3L) else integer(0),
       if (fam) c(1L, 2L) else integer(0),
       if (fam) c(-0.2, 0.6, 0.3, -0.4) else numeric(0),
       c(1L, 2L, 1L))
}

complete_args <- function(panel = cp08_fixture(), record = complete_record()) {
  c(panel[c("y", "date_start", "post_a_index", "post_obs_index")],
    list(rows = seq_along(panel$cohort_index)),
    panel[c("cohort_index", "a_index", "w")],
    list(dates = c(2L, 4L), source_design = panel$Z_a, record = record,
         max_matrix_entries = NULL))
}

# phi of the separate complete IF from the record's formulas.
complete_reference <- function(panel, rows, dates, rec) {
  mode <- rec[[1]]; blk <- rec[[2]]; bpar <- rec[[3]]; kept <- rec[[4]]
  beta <- rec[[5]]; mean <- rec[[6]]; ctrl <- rec[[7]]; mdl <- rec[[8]]
  mp <- rec[[9]]; oadj <- rec[[10]]; tadj <- rec[[11]]; fams <- rec[[12]]
  risk <- rec[[13]]; tc <- rec[[14]]; fbeta <- rec[[15]]; links <- rec[[16]]
  n_t <- length(tc)
  span <- function(start, count) if (count > 0) start + seq_len(count) - 1L else integer(0)
  phi <- matrix(0, length(rows), length(links))
  for (r in seq_along(rows)) {
    a <- panel$a_index[rows[r]]; h <- panel$cohort_index[rows[r]]; w <- panel$w[rows[r]]
    z <- panel$Z_a[a, ]
    value_at <- function(g) cp08_ref_outcome(panel, a, dates[g])
    present <- logical(ncol(fams)); p <- odds <- numeric(ncol(fams))
    for (f in seq_len(ncol(fams))) {
      present[f] <- h %in% risk[span(fams[1, f], fams[2, f])]
      eta <- sum(z[tc] * fbeta[(f - 1) * n_t + seq_len(n_t)])
      p[f] <- plogis(eta)
      odds[f] <- if (p[f] >= 0.999999) 0.999999 / (1 - 0.999999) else exp(eta)
    }
    hits <- vapply(seq_len(ncol(blk)), function(b) sum(ctrl[span(blk[5, b], blk[6, b])] == h), 1L)
    e <- vapply(seq_len(ncol(blk)), function(b) {
      k <- span(blk[3, b], blk[4, b])
      (value_at(blk[2, b]) - value_at(blk[1, b]) - bpar[2, b]) - sum(bpar[1, b] * z[kept[k]] * beta[k])
    }, 1)
    for (l in seq_along(links)) {
      M <- links[l]; b <- mdl[1, M]; k <- span(blk[3, b], blk[4, b])
      A <- if (hits[b] > 0) sum((bpar[1, b] * z[kept[k]] - mean[k]) * oadj[span(mdl[2, M], length(k))]) else 0
      Q <- hits[b] * w * e[b] * A - mp[1, M]
      if (mode == 1L) {
        f <- mdl[3, M]
        phi[r, l] <- if (present[f]) {
          D <- as.numeric(h == mdl[4, M])
          I <- w * D * (e[b] - mp[4, M]) / mp[6, M] -
            w * (1 - D) * odds[f] * (e[b] - mp[5, M]) / mp[7, M]
          W <- w * (D - p[f]) * sum(z[tc] * tadj[(M - 1) * n_t + seq_len(n_t)])
          (-Q + I) - W
        } else -Q
      } else {
        phi[r, l] <- -(Q + (hits[b] * w * e[b] - bpar[4, b]) / bpar[3, b]) +
          if (h == mdl[4, M]) (e[b] - mp[2, M]) * w / mp[3, M] else 0
      }
    }
  }
  phi
}

# ---- separate sparse DR: descriptor record and V11 operators ---------------------

# Supports over 2 -> 4: 1 cohort 1, 2 cohort 3, 3 cohort 2. Local blocks:
# 1 on design columns (2, 3), 2 on column 2, each with control support 2.
# Models: 1 (block 1, treated 1 against 2, 3), 2 (block 2, treated 1
# against 2), 3 (block 1, treated 3 against 2); block order 1, 3, 2.
# Output columns: model 1 -> 3 and 1, model 3 -> 4, model 2 -> 2.
separate_records <- function(intercept = 1L) {
  desc <- list(
    intercept,
    matrix(c(1L, 2L, 4L, 3L, 2L, 4L, 2L, 2L, 4L), 3),
    matrix(c(0.4, 2, 1.5, 0.3, 3, 0.7, 0.2, 1.5, 1.1), 3),
    matrix(c(1L, 2L, 3L, 1L), 2),
    matrix(c(0.9, 0.3, 1.1, -0.2), 2),
    c(2L, 3L, 2L), c(0.4, -0.7, 0.25), c(0.1, 1.9, -0.2),
    c(1L, 2L, 1L),
    matrix(c(-0.3, 0.2, 0.1, -0.1, 0.25, 0.05), 2),
    matrix(c(0.5, -0.3, 2.5, 3.5, 0.1, 0.4, 1.5, 2, -0.2, 0.3, 2, 1.2), 4),
    c(0.05, -0.1, 0.2, 0.15, -0.05, 0.1, 0.3),
    c(1L, 3L))
  v11 <- c(setNames(as.list(1:10), paste0("plan_", 1:10)),
    list(p = c(2L, 1L), model_order = c(1L, 3L, 2L), block_start = c(1, 3),
         block_count = c(2L, 1L), control_start = c(1, 2), control_count = c(1L, 1L),
         control_pos = c(2, 2), link_order = c(3L, 1L, 4L, 2L),
         link_start = c(1, 4, 3), link_count = c(2L, 1L, 1L), adj_start = c(1, 5, 3),
         or_adj = c(0.2, 0.3, -0.5, 0.1, 0.7), or_center = c(0.05, -0.1, 0.15),
         or_up_start = c(1, 3, 2), or_up = c(0.3, -0.2, 0.4),
         eta = matrix(c(0.3, -0.2, 0.1, 0.25, -0.15, 0.35), 2),
         support_start = c(1, 6, 4), support_count = c(3L, 2L, 2L),
         support_pos = c(1, 2, 3, 3, 2, 1, 2),
         prop_up = c(0.1, -0.2, 0.05, 0.3, -0.1, 0.2, 0.15)),
    list(tail_31 = 1, tail_32 = 2, tail_33 = 3, tail_34 = 4))
  list(descriptors = desc, operators = v11)
}

separate_args <- function(fx = sparse_fixture(), records = separate_records()) {
  c(fx$args, records, list(max_matrix_entries = NULL))
}

# phi of the separate sparse DR estimator from the formulas.
separate_reference <- function(panel, rows, desc, v11) {
  intercept <- desc[[1]]; sup <- desc[[2]]; q <- desc[[3]]; blk <- desc[[4]]
  bpar <- desc[[5]]; kept <- desc[[6]]; beta <- desc[[7]]; mean <- desc[[8]]
  mblk <- desc[[9]]; gamma <- desc[[10]]; means <- desc[[11]]; load <- desc[[12]]
  tc <- desc[[13]]
  span <- function(start, count) if (count > 0) start + seq_len(count) - 1L else integer(0)
  s <- sparse_ref_support(panel, rows, sup, q)
  n_m <- length(mblk)
  IF <- matrix(0, length(rows), n_m)
  for (r in seq_along(rows)) {
    a <- panel$a_index[rows[r]]; w <- panel$w[rows[r]]
    z <- if (a > 0) panel$Z_a[a, ] else rep(NA, ncol(panel$Z_a))
    for (m in seq_len(n_m)) {
      b <- mblk[m]; k <- span(blk[1, b], blk[2, b])
      lambda <- bpar[1, b]; alpha <- bpar[2, b]
      fit <- sum(lambda * z[kept[k]] * beta[k])
      x <- v11$control_pos[span(v11$control_start[b], v11$control_count[b])]
      F <- 0
      if (length(k) > 0) {
        A <- sum((lambda * z[kept[k]] - intercept * mean[k]) * v11$or_adj[span(v11$adj_start[m], length(k))])
        G <- sum(vapply(x, function(j) if (s$present[r, j])
          (w * q[3, j]) * ((s$delta[r, j] - alpha) - fit) * A else 0, 1)) - v11$or_center[m]
        H <- sum(s$rate[r, x] * v11$or_up[span(v11$or_up_start[m], length(x))])
        F <- -(G + H)
      }
      pos <- span(v11$support_start[m], v11$support_count[m])
      js <- v11$support_pos[pos]
      T <- K <- P <- 0
      for (i in seq_along(js)) {
        j <- js[i]
        if (!s$present[r, j]) next
        e <- (s$delta[r, j] - alpha) - fit
        eta <- sum(z[tc] * gamma[, m]); C <- sum(z[tc] * v11$eta[, m])
        p <- plogis(eta)
        odds <- if (p >= 0.999999) 0.999999 / (1 - 0.999999) else exp(eta)
        D <- as.numeric(i == 1L); omega <- w * q[3, j]
        T <- (omega * D) * (e - means[1, m]) / means[3, m]
        K <- (omega * (1 - D) * odds) * (e - means[2, m]) / means[4, m]
        P <- (omega * (D - p)) * C
      }
      R1 <- sum(s$rate[r, js] * v11$prop_up[pos])
      R2 <- sum(s$rate[r, js] * load[pos])
      IF[r, m] <- ((-P - R1) + ((T - K) + F)) + R2
    }
  }
  phi <- matrix(0, length(rows), length(v11$link_order))
  for (m in seq_len(n_m))
    phi[, v11$link_order[span(v11$link_start[m], v11$link_count[m])]] <- IF[, m]
  phi
}

# The same models as a mode-1 fixed operator record of the complete panel
# (gather dates 2 and 4), for records whose rate loadings are zero and
# weight multipliers one.
complete_from_separate <- function(desc, v11) {
  span <- function(start, count) if (count > 0) start + seq_len(count) - 1L else integer(0)
  n_m <- length(desc[[9]])
  blk <- desc[[4]]
  cohort_of <- function(j) desc[[2]][1, j]
  ctrl <- unlist(lapply(seq_len(ncol(blk)), function(b)
    cohort_of(v11$control_pos[span(v11$control_start[b], v11$control_count[b])])))
  ctrl_start <- cumsum(c(1L, v11$control_count))[seq_len(ncol(blk))]
  risk <- lapply(seq_len(n_m), function(m)
    cohort_of(v11$support_pos[span(v11$support_start[m], v11$support_count[m])]))
  risk_start <- cumsum(c(1L, lengths(risk)))[seq_len(n_m)]
  link_models <- integer(length(v11$link_order))
  for (m in seq_len(n_m))
    link_models[v11$link_order[span(v11$link_start[m], v11$link_count[m])]] <- m
  list(1L,
       rbind(1L, 2L, blk[1, ], blk[2, ], as.integer(ctrl_start), v11$control_count),
       rbind(desc[[5]], 1, 0), desc[[6]], desc[[7]], desc[[8]], as.integer(ctrl),
       rbind(desc[[9]], as.integer(v11$adj_start), seq_len(n_m),
             vapply(risk, `[`, 1L, 1L)),
       rbind(v11$or_center, 0, 1, desc[[11]]), v11$or_adj, as.vector(v11$eta),
       rbind(as.integer(risk_start), lengths(risk)), unlist(risk), desc[[13]],
       as.vector(desc[[10]]), link_models)
}

# ---- estimators refitted under perturbed weights ------------------------------------

# Central differences of effect(panel, w)$theta in each unit's log-weight,
# every fit rerun: the influence each unit carries when phi is scaled so that
# the effect moves by phi_i for a relative change of w_i.
weight_derivative <- function(panel, effect, h = 1e-6) {
  vapply(seq_along(panel$w), function(i) {
    up <- panel$w; up[i] <- up[i] * (1 + h)
    down <- panel$w; down[i] <- down[i] * (1 - h)
    (effect(panel, up)$theta - effect(panel, down)$theta) / (2 * h)
  }, numeric(1))
}

# ---- an OR estimator with a covariate regression ----------------------------------

# The OR effect of cohort 1 against control cohort 3 between dates 2 and 4
# on design columns 2 and 3: the treated weighted mean of d - a - X b, with
# (a, b) the weighted least-squares fit of d on (1, X) among the controls.
or_effect <- function(panel, w = panel$w) {
  d <- cp08_ref_dy(panel, seq_along(w), 2L, 4L)
  X <- panel$Z_a[panel$a_index, 2:3]
  ctrl <- panel$cohort_index == 3L
  trt <- panel$cohort_index == 1L
  fit <- lm.wfit(cbind(1, X[ctrl, ]), d[ctrl], w[ctrl])$coefficients
  theta <- sum(w[trt] * (d[trt] - fit[1] - X[trt, ] %*% fit[-1])) / sum(w[trt])
  list(theta = theta, alpha = unname(fit[1]), beta = unname(fit[-1]),
       W_t = sum(w[trt]), W_c = sum(w[ctrl]),
       m_t = colSums(w[trt] * X[trt, ]) / sum(w[trt]),
       m_c = colSums(w[ctrl] * X[ctrl, ]) / sum(w[ctrl]),
       S = crossprod(sqrt(w[ctrl]) * sweep(X[ctrl, ], 2, colSums(w[ctrl] * X[ctrl, ]) / sum(w[ctrl]))))
}

# The frozen OR record of that estimator: one block on the control support
# with the fitted intercept and mean-centred slope scores, one link whose
# adjoints carry the slope's influence into the effect.
or_effect_record <- function(fit) {
  list(1L, matrix(c(1L, 2L, 4L, 3L, 2L, 4L), 3), matrix(c(0.5, 1, 1, 0.5, 1, 1), 3),
       matrix(c(1L, 1L, 2L, 1L, 1L, 1L), 6), matrix(c(1, fit$alpha, fit$W_c, 0), 4),
       matrix(c(1L, 2L, 1L, 0L, 1L), 5), c(2L, 3L), fit$beta, c(0, 0), fit$m_c,
       2L, 0, integer(0), numeric(0), matrix(c(1L, 1L, 1L), 3),
       matrix(c(fit$theta, fit$W_t, 0), 3),
       drop(solve(fit$S, fit$m_t - fit$m_c)))
}

# ---- a DR estimator with a covariate regression and a logit -----------------------

# The DR effect of cohort 1 against control cohort 3 between dates 2 and 4:
# the treated weighted mean of the OR residual e = d - a - X b (X design
# columns 2 and 3, (a, b) fitted on the controls) minus the odds-weighted
# control mean of e, the odds from a weighted logit of treatment on design
# columns 1 and 2 over both cohorts.
dr_effect <- function(panel, w = panel$w) {
  d <- cp08_ref_dy(panel, seq_along(w), 2L, 4L)
  X <- panel$Z_a[panel$a_index, 2:3]
  V <- panel$Z_a[panel$a_index, 1:2]
  ctrl <- panel$cohort_index == 3L
  trt <- panel$cohort_index == 1L
  both <- ctrl | trt
  fit <- lm.wfit(cbind(1, X[ctrl, ]), d[ctrl], w[ctrl])$coefficients
  logit <- suppressWarnings(glm.fit(V[both, ], as.numeric(trt[both]), weights = w[both],
                                    family = quasibinomial(),
                                    control = list(epsilon = 1e-15, maxit = 100)))
  gamma <- logit$coefficients
  e <- d - fit[1] - drop(X %*% fit[-1])
  odds <- exp(drop(V %*% gamma))
  p <- odds / (1 + odds)
  W1 <- sum(w[trt]); W0 <- sum((w * odds)[ctrl])
  theta1 <- sum((w * e)[trt]) / W1
  theta0 <- sum((w * odds * e)[ctrl]) / W0
  m_c <- colSums(w[ctrl] * X[ctrl, ]) / sum(w[ctrl])
  S <- crossprod(sqrt(w[ctrl]) * sweep(X[ctrl, ], 2, m_c))
  m_t <- colSums(w[trt] * X[trt, ]) / W1
  m_odds <- colSums((w * odds)[ctrl] * X[ctrl, ]) / W0
  H <- crossprod(sqrt((w * p * (1 - p))[both]) * V[both, ])
  dtheta_dgamma <- -colSums(((w * odds * (e - theta0)) / W0)[ctrl] * V[ctrl, ])
  list(theta = theta1 - theta0, alpha = unname(fit[1]), beta = unname(fit[-1]),
       gamma = unname(gamma), theta1 = theta1, theta0 = theta0, W1 = W1, W0 = W0,
       m_c = m_c, or_adj = drop(solve(S, m_t - m_odds)),
       eta = drop(-solve(H, dtheta_dgamma)))
}

# The separate sparse DR records of that estimator: one local block, one
# model (treated support 1, control support 2), one output column.
dr_effect_records <- function(fit) {
  desc <- list(1L, matrix(c(1L, 2L, 4L, 3L, 2L, 4L), 3), matrix(c(0.5, 1, 1, 0.5, 1, 1), 3),
               matrix(c(1L, 2L), 2), matrix(c(1, fit$alpha), 2), c(2L, 3L), fit$beta,
               fit$m_c, 1L, matrix(fit$gamma, 2),
               matrix(c(fit$theta1, fit$theta0, fit$W1, fit$W0), 4), c(0, 0), c(1L, 2L))
  v11 <- c(setNames(as.list(1:10), paste0("plan_", 1:10)),
           list(p = 2L, model_order = 1L, block_start = 1, block_count = 1L,
                control_start = 1, control_count = 1L, control_pos = 2, link_order = 1L,
                link_start = 1, link_count = 1L, adj_start = 1, or_adj = fit$or_adj,
                or_center = 0, or_up_start = 1, or_up = 0, eta = matrix(fit$eta, 2),
                support_start = 1, support_count = 2L, support_pos = c(1, 2),
                prop_up = c(0, 0)),
           list(tail_31 = 1, tail_32 = 2, tail_33 = 3, tail_34 = 4))
  list(descriptors = desc, operators = v11)
}

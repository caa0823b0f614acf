# Fixtures and independent reference computations for the raw IPW kernels.

# A sparse long panel: per date, the A-units posted there in increasing
# order (each A-unit posted with probability `present`, or all of them),
# outcomes shuffled behind post_obs_index; cohorts 0..K (0 = no cohort).
raw_panel <- function(n_A = 40L, n_dates = 4L, K = 3L, present = 0.8,
                      seed = 5L) {
  set.seed(seed)
  posted <- matrix(runif(n_A * n_dates) < present, n_A, n_dates)
  units <- unlist(lapply(seq_len(n_dates), function(d) which(posted[, d])))
  n_post <- length(units)
  y <- rnorm(n_post, 3, 2)
  obs_order <- sample(n_post)
  post_obs_index <- order(obs_order)
  y_stored <- y[obs_order]
  counts <- colSums(posted)
  first <- as.integer(cumsum(c(1L, counts))[seq_len(n_dates)])
  last <- as.integer(first + counts - 1L)
  list(
    n_A = n_A, K = K, post_a_index = as.integer(units),
    post_obs_index = as.integer(post_obs_index), y = y_stored,
    first = first, last = last,
    cohort = as.integer(sample(0:K, n_A, replace = TRUE, prob = c(1, rep(2, K)))),
    weight = runif(n_A, 0.5, 2),
    design = cbind(1, round(rnorm(n_A), 2))
  )
}

# Bounds (s first, s last, t first, t last) of the pair of dates s, t.
raw_bounds <- function(p, s, t) {
  as.integer(c(p$first[s], p$last[s], p$first[t], p$last[t]))
}

# A-units posted at both dates of a pair, with their two postings.
raw_pair_observed <- function(p, bounds) {
  s_pos <- bounds[1]:bounds[2]
  t_pos <- bounds[3]:bounds[4]
  common <- intersect(p$post_a_index[s_pos], p$post_a_index[t_pos])
  list(unit = common,
       at_s = s_pos[match(common, p$post_a_index[s_pos])],
       at_t = t_pos[match(common, p$post_a_index[t_pos])])
}

raw_fingerprint <- function(units) {
  P <- 67108859
  k <- units %% P
  sq <- (k * k) %% P
  c(sum(k) %% P, sum(sq) %% P, sum((k * sq) %% P) %% P)
}

raw_summary_reference <- function(p, bounds) {
  o <- raw_pair_observed(p, bounds)
  cohort <- p$cohort[o$unit]
  per <- lapply(seq_len(p$K), function(k) o$unit[cohort == k])
  list(
    n_observed_pair_all = length(o$unit),
    cohort_pair_count = lengths(per),
    cohort_pair_mass = vapply(per, function(u) sum(p$weight[u]), 0),
    cohort_fp_s1 = vapply(per, function(u) raw_fingerprint(u)[1], 0),
    cohort_fp_s2 = vapply(per, function(u) raw_fingerprint(u)[2], 0),
    cohort_fp_s3 = vapply(per, function(u) raw_fingerprint(u)[3], 0)
  )
}

# The raw influence chunk written out in R from its definition: presence
# and eligible outcome differences per pair, the nuisance rows rebuilt when
# the key changes, and per unit ((treated + control) + coefficient) + rate.
raw_if_reference <- function(units, p, pairs, mask, models, parameters) {
  L <- length(units); P <- ncol(pairs); K <- nrow(mask); q <- ncol(p$design)
  present <- matrix(FALSE, L, P)
  dy <- matrix(0, L, P)
  cohort <- p$cohort[units]
  for (j in seq_len(P)) {
    pr <- pairs[, j]
    if (pr[1] < 1 || pr[3] < 1) next
    o <- raw_pair_observed(p, pr[1:4])
    at <- match(units, o$unit)
    present[, j] <- !is.na(at)
    ok <- present[, j] & cohort >= 1 & cohort <= K
    ok[ok] <- mask[cbind(cohort[ok], j)] != 0
    i <- which(ok)
    dy[i, j] <- p$y[p$post_obs_index[o$at_t[at[i]]]] -
      p$y[p$post_obs_index[o$at_s[at[i]]]]
  }
  M <- ncol(models)
  columns <- matrix(0, L, M)
  evaluations <- 0L
  previous <- NULL
  for (m in seq_len(M)) {
    spec <- models[, m]; j <- spec[1]; key <- spec[2]; C <- spec[3]
    par <- parameters[[m]]
    beta <- par[4 + seq_len(q)]; loading <- par[4 + q + seq_len(q)]
    rate <- par[4 + 2 * q + seq_len(C)]
    s0 <- par[4 + 2 * q + C + seq_len(C)]; s1 <- par[4 + 2 * q + 2 * C + seq_len(C)]
    if (m == 1L || is.na(key) || !identical(key, previous)) {
      g <- rep(NA_integer_, L)
      inside <- cohort >= 1 & cohort <= K
      g[inside] <- spec[3 + cohort[inside]]
      g[!is.na(g) & (g < 1 | g > C)] <- NA
      risk <- which(!is.na(g))
      rows <- risk[present[risk, j]]
      eta <- drop(p$design[units[rows], , drop = FALSE] %*% beta)
      odds <- exp(eta)
      prob <- odds / (1 + odds)
      odds[prob >= 0.999999] <- 999998.9999712444
      w <- p$weight[units[rows]]
      row_rate <- rate[g[rows]]
      score <- (w / row_rate) * ((g[rows] == 1L) - prob)
      nuisance <- list(g = g, risk = risk, rows = rows, odds = odds,
                       rate = row_rate, score = score)
      evaluations <- evaluations + 1L
    }
    previous <- key
    n <- nuisance
    column <- numeric(L)
    column[n$risk] <- s0[n$g[n$risk]] * p$weight[units[n$risk]]
    r <- n$rows
    g <- n$g[r]
    w <- p$weight[units[r]]
    coefficient <- n$score * drop(p$design[units[r], , drop = FALSE] %*% loading)
    treated <- ifelse(g == 1L, ((w / n$rate) / par[1]) * (dy[r, j] - par[2]), 0)
    control <- ifelse(g != 1L, (-((w * n$odds) / n$rate) / par[3]) * (dy[r, j] - par[4]), 0)
    column[r] <- ((treated + control) + coefficient) + s1[g] * w
    columns[, m] <- column
  }
  list(phi = columns[, parameters[[M + 1L]], drop = FALSE],
       nuisance_evaluations = evaluations)
}

# A model parameter vector for q design columns and C groups.
raw_parameters <- function(q, C, seed) {
  set.seed(seed)
  c(runif(1, 0.3, 1), rnorm(1), runif(1, 0.3, 1), rnorm(1),
    rnorm(q, sd = 0.4), rnorm(q), runif(C, 0.4, 1), rnorm(C), rnorm(C))
}

raw_if_call <- function(units, p, pairs, mask, models, parameters) {
  .Call(vask:::C_vask_ipw_raw_if_chunk, units, p$post_a_index,
        p$post_obs_index, p$y, p$cohort, p$weight, p$design, pairs, mask,
        models, parameters)
}

# Three pairs of the fixture, a mask leaving cohort 3 out at pair 2, and
# four models: two sharing key 5 on pair 1, one with key NA on pair 2 and
# one on pair 3; cohort 3 maps to no group in model 4.
raw_if_setup <- function(p = raw_panel()) {
  pairs <- cbind(c(raw_bounds(p, 1, 2), 0L), c(raw_bounds(p, 1, 3), 0L),
                 c(raw_bounds(p, 2, 4), 0L))
  mask <- matrix(1L, p$K, 3L)
  mask[3, 2] <- 0L
  models <- cbind(c(1L, 5L, 2L, 1L, 2L, 2L, 0L),
                  c(1L, 5L, 2L, 1L, 2L, 2L, 0L),
                  c(2L, NA, 3L, 1L, 2L, 3L, 0L),
                  c(3L, 7L, 2L, 1L, 2L, 0L, 0L))
  C <- models[3, ]
  parameters <- c(lapply(seq_along(C), function(m) raw_parameters(2L, C[m], m)),
                  list(c(2L, 1L, 4L, 3L, 1L)))
  # model 2 shares model 1's coefficients and rates (its key repeats)
  parameters[[2]][c(5:6, 9:10)] <- parameters[[1]][c(5:6, 9:10)]
  list(p = p, pairs = pairs, mask = mask, models = models,
       parameters = parameters)
}

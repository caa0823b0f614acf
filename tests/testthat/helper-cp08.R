# Fixtures for the cp08 kernels: a small simulated staggered panel laid out
# in the panel arrays the kernels read, and independent reference
# computations that work from the data frame, not from the arrays.

# A staggered-adoption panel as a plain data frame: one row per observed
# (unit, date), with first-treatment date `first_treat` (0 = never treated),
# unit covariates x1, x2 and a unit weight. `missing` observations are
# dropped from the frame (the layout keeps their postings without outcome).
cp08_simulate <- function(n_units = 12L, n_dates = 5L, seed = 20260513L,
                          missing = 0L) {
  cp08_with_seed(seed, cp08_simulate_draw(n_units, n_dates, missing))
}

# Evaluates `expr` under `seed`, leaving the caller's random stream alone.
cp08_with_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", envir = globalenv())) {
    get(".Random.seed", envir = globalenv())
  }
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
    assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  expr
}

cp08_simulate_draw <- function(n_units, n_dates, missing) {
  first_treat <- rep(c(3L, 4L, 0L), length.out = n_units)
  ids <- 100L + seq_len(n_units) * 7L
  unit <- data.frame(id = ids, first_treat = first_treat,
                     x1 = round(rnorm(n_units), 3),
                     x2 = round(runif(n_units, 1, 3), 3),
                     weight = round(runif(n_units, 0.5, 2), 3))
  df <- merge(unit, data.frame(time = seq_len(n_dates)))
  treated <- df$first_treat > 0 & df$time >= df$first_treat
  df$y <- round(1 + 0.5 * df$x1 - 0.25 * df$x2 + 0.3 * df$time +
                  2 * treated + rnorm(nrow(df), sd = 0.5), 4)
  df <- df[order(df$id, df$time), ]
  if (missing > 0L) df <- df[-sample(nrow(df), missing), ]
  rownames(df) <- NULL
  df
}

# Lays the data frame out as panel arrays. A-units are the sorted ids; the
# calendar is 1..max(time); every date's posting block holds A-units
# 1..n_A in order (balanced slot rule), a posting of an unobserved
# (unit, date) carrying an NA observation index. `y` holds the observations
# in a shuffled order so that observation indices differ from positions.
# Frame rows are the units in a shuffled order; cohorts are numbered by
# first-treatment date with the never-treated cohort last, and
# `cohort_order` lists the frame rows cohort by cohort.
cp08_panel <- function(df, seed = 7L) {
  ids <- sort(unique(df$id))
  n_A <- length(ids)
  n_cal <- max(df$time)
  obs_order <- cp08_with_seed(seed, sample(nrow(df)))
  y <- df$y[obs_order]
  obs_of_row <- integer(nrow(df))
  obs_of_row[obs_order] <- seq_along(obs_order)
  post_a_index <- rep(seq_len(n_A), times = n_cal)
  post_date <- rep(seq_len(n_cal), each = n_A)
  key <- paste(match(df$id, ids), df$time)
  post_obs_index <- obs_of_row[match(paste(post_a_index, post_date), key)]
  date_start <- as.integer((seq_len(n_cal) - 1L) * n_A + 1L)

  units <- unique(df[, c("id", "first_treat", "x1", "x2", "weight")])
  units <- units[match(ids, units$id), ]
  frame_units <- cp08_with_seed(seed + 1L, sample(n_A))
  cohort_dates <- sort(unique(units$first_treat[units$first_treat > 0]))
  cohort_of_unit <- ifelse(units$first_treat > 0,
                           match(units$first_treat, cohort_dates),
                           length(cohort_dates) + 1L)
  a_index <- as.integer(frame_units)
  cohort_index <- as.integer(cohort_of_unit[frame_units])
  w <- units$weight[frame_units]
  cohort_order <- as.integer(order(cohort_index, seq_along(cohort_index)))
  cohort_first <- match(seq_len(max(cohort_index)), cohort_index[cohort_order])
  cohort_last <- cumsum(tabulate(cohort_index[cohort_order]))
  Z_a <- cbind(1, units$x1, units$x2)
  list(
    y = y, date_start = date_start, post_a_index = post_a_index,
    post_obs_index = as.integer(post_obs_index), a_index = a_index,
    cohort_index = cohort_index, w = w, cohort_order = cohort_order,
    cohort_first = as.integer(cohort_first),
    cohort_last = as.integer(cohort_last), Z_a = Z_a, ids = ids,
    n_A = n_A, n_cal = n_cal, data = df
  )
}

cp08_fixture <- function(...) cp08_panel(cp08_simulate(...))

# The outcome of A-unit `a` at calendar date `d`, read from the data frame
# (NA when unobserved).
cp08_ref_outcome <- function(panel, a, d) {
  df <- panel$data
  hit <- which(df$id == panel$ids[a] & df$time == d)
  if (length(hit) == 1L) df$y[hit] else NA_real_
}

# Outcome differences y(t) - y(s) of frame rows.
cp08_ref_dy <- function(panel, rows, s, t) {
  vapply(rows, function(r) {
    a <- panel$a_index[r]
    cp08_ref_outcome(panel, a, t) - cp08_ref_outcome(panel, a, s)
  }, numeric(1))
}

# Positions of `cohort_order` of cohort h.
cp08_cohort_positions <- function(panel, h) {
  seq.int(panel$cohort_first[h], panel$cohort_last[h])
}

# Support-chunk reference: sums, augmented rows.
cp08_ref_support_chunk <- function(panel, start, end, s, t) {
  rows <- panel$cohort_order[start:end]
  dy <- cp08_ref_dy(panel, rows, s, t)
  w <- panel$w[rows]
  list(sums = c(sum(w), sum(w), sum(w * dy)), n_A = length(rows),
       augmented = cbind(sqrt(w), sqrt(w) * dy))
}

# Fit-pass-1 reference for supports `sup` (4 x n_s) and slope columns.
cp08_ref_fit_pass1 <- function(panel, sup, cols, ystar_w, ctrl) {
  n_s <- ncol(sup)
  q <- length(cols)
  sums <- matrix(0, 3, n_s)
  n_counts <- matrix(0L, 2, n_s)
  sumZ <- matrix(0, q, n_s)
  colmax <- matrix(0, q, n_s)
  ystar <- numeric(if (q > 0) ctrl[2] - ctrl[1] + 1 else 0)
  for (k in seq_len(n_s)) {
    pos <- sup[1, k]:sup[2, k]
    rows <- panel$cohort_order[pos]
    a <- panel$a_index[rows]
    w <- panel$w[rows]
    dy <- cp08_ref_dy(panel, rows, sup[3, k], sup[4, k])
    sums[, k] <- c(sum(w[a > 0]), sum(w), sum(w * dy))
    n_counts[, k] <- c(sum(a > 0), length(rows))
    for (l in seq_len(q)) {
      z <- panel$Z_a[a, cols[l]]
      sumZ[l, k] <- sum(w * z)
      colmax[l, k] <- max(abs(z))
    }
    if (q > 0 && ystar_w[k] != 0) {
      ystar[pos - ctrl[1] + 1] <- ystar[pos - ctrl[1] + 1] + ystar_w[k] * dy
    }
  }
  list(sums = sums, n_counts = n_counts, sumZ = sumZ, colmax = colmax,
       ystar = ystar)
}

# Fit-pass-2 reference: moments and slope scores per block.
cp08_ref_fit_pass2 <- function(panel, blk, blk_par, cols, beta, ystar, ctrl) {
  pos <- ctrl[1]:ctrl[2]
  rows <- panel$cohort_order[pos]
  a <- panel$a_index[rows]
  w <- panel$w[rows]
  q <- length(cols)
  moments <- matrix(0, 3, ncol(blk))
  g_slope <- matrix(0, q, ncol(blk))
  for (j in seq_len(ncol(blk))) {
    S <- blk_par[1, j]; B <- blk_par[2, j]
    alpha <- blk_par[3, j]; delta <- blk_par[4, j]
    d <- cp08_ref_dy(panel, rows, blk[1, j], blk[2, j])
    Z <- panel$Z_a[a, cols, drop = FALSE]
    fit <- if (q > 0) drop((S * Z) %*% beta) else 0
    r <- d - alpha - fit
    u <- if (q > 0) d - S * ystar - delta else 0
    moments[, j] <- c(sum(w * r), sum(w * r * r),
                      if (q > 0) sum(B * w * u^2) else 0)
    if (q > 0) g_slope[, j] <- colSums((w * r) * (S * Z))
  }
  list(moments = moments, g_slope = g_slope)
}

# Posting position of frame row `row` at calendar date `d` in the balanced
# layout (for corrupting a single posting in a test).
cp08_slot <- function(panel, row, d) {
  panel$date_start[d] + panel$a_index[row] - 1L
}

# The same panel in a sparse layout: only observed (unit, date) pairs are
# posted, A-sorted within each date; `bounds` is the 2 x n_cal matrix of
# (first, last) posting positions, (0, 0) for a date without postings.
cp08_sparse_layout <- function(panel) {
  keep <- !is.na(panel$post_obs_index)
  date <- rep(seq_len(panel$n_cal), each = panel$n_A)[keep]
  post_a_index <- panel$post_a_index[keep]
  post_obs_index <- panel$post_obs_index[keep]
  pos <- seq_along(post_a_index)
  bounds <- vapply(seq_len(panel$n_cal), function(d) {
    p <- pos[date == d]
    if (length(p)) c(min(p), max(p)) else c(0L, 0L)
  }, integer(2))
  list(post_a_index = post_a_index, post_obs_index = post_obs_index,
       bounds = bounds)
}

# Calls registered routine `routine` with the named argument list `args`.
cp08_call <- function(routine, args) {
  do.call(.Call, c(list(get(routine, envir = asNamespace("vask"))), unname(args)))
}

# Runs a refusal table: each case replaces some of `args` and names the
# expected message (and class, bound error by default).
expect_refusal_table <- function(routine, args, cases) {
  for (case in cases) {
    call_args <- args
    for (name in names(case$set)) call_args[name] <- list(case$set[[name]])
    testthat::expect_error(
      cp08_call(routine, call_args),
      class = "vask_gmm_refusal"
    )
    cnd <- tryCatch(cp08_call(routine, call_args), condition = function(c) c)
    testthat::expect_identical(
      conditionMessage(cnd), case$message,
      info = paste(routine, "case:", case$message)
    )
    testthat::expect_identical(
      class(cnd)[1], if (is.null(case$class)) "vask_gmm_bound_error" else case$class,
      info = case$message
    )
  }
}

# Fit-pass-1 arguments on the fixture.
# Supports over the fixture's three cohorts (never-treated last = control):
# columns (first, last, s, t); the last two carry ystar weights.
fit1_setup <- function(p = cp08_fixture(), cols = 2:3, chunk_rows = 3L,
                       long_double = FALSE, validator = NULL, budget = NULL) {
  ctrl <- c(p$cohort_first[3], p$cohort_last[3])
  sup <- rbind(c(p$cohort_first[1], p$cohort_first[2], ctrl[1], ctrl[1]),
               c(p$cohort_last[1], p$cohort_last[2], ctrl[2], ctrl[2]),
               c(2L, 2L, 2L, 1L), c(3L, 4L, 4L, 5L))
  storage.mode(sup) <- "integer"
  ystar_w <- c(0, 0, 1, -0.5)
  list(
    panel = p, ctrl = ctrl, sup = sup, ystar_w = ystar_w, cols = cols,
    args = list(y = p$y, date_start = p$date_start,
                post_a_index = p$post_a_index,
                post_obs_index = p$post_obs_index,
                cohort_order = p$cohort_order, a_index = p$a_index, w = p$w,
                Z_a = p$Z_a, sup = sup, cols = as.integer(cols),
                ystar_w = ystar_w,
                ctl = as.integer(c(1L, chunk_rows, ctrl)),
                long_double = long_double, max_matrix_entries = budget,
                validator = validator)
  )
}

# Fit-pass-1 arguments on the fixture whose first support fires the
# validator (a huge slope value on its first row), with the result of the
# same pass under a validator that does nothing.
fit1_fired_setup <- function() {
  s <- fit1_setup()
  p <- s$panel
  args <- s$args
  args$Z_a[p$a_index[p$cohort_order[1]], 2] <- 1e200
  quiet <- args
  quiet$validator <- function(k) NULL
  list(panel = p, args = args,
       expected = cp08_call("C_gmm_cp08_fit_pass1", quiet))
}

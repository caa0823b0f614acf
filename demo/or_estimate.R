# One group-time effect of a simulated staggered panel through the native
# outcome-regression pipeline (intercept-only design), beside the
# difference-in-differences of weighted means computed directly in R.
#
#   Rscript demo/or_estimate.R          (with vask installed)
#   demo("or_estimate", package = "vask")

set.seed(42)
n_units <- 400L
n_dates <- 6L
chunk <- 64L

# ---- a staggered panel: cohort 1 treated from date 3, cohort 2 from date
# 5, cohort 3 never; one frame row per A-unit, frame rows in random order.
first_treat <- rep(c(3L, 5L, 0L), length.out = n_units)
unit_effect <- rnorm(n_units)
outcome <- outer(unit_effect, 0.4 * seq_len(n_dates), "+") +
  2 * outer(first_treat, seq_len(n_dates), function(g, d) g > 0 & d >= g) +
  matrix(rnorm(n_units * n_dates, sd = 0.8), n_units)

# Postings: date by date, each block holding A-units 1..n in order; the
# outcomes are stored in a shuffled order behind post_obs_index.
obs_order <- sample(n_units * n_dates)
y <- as.vector(outcome)[obs_order]
post_obs_index <- order(obs_order)
post_a_index <- rep(seq_len(n_units), n_dates)
date_start <- as.integer((seq_len(n_dates) - 1L) * n_units + 1L)

a_index <- sample(n_units)
cohort_index <- ifelse(first_treat[a_index] == 3L, 1L,
                       ifelse(first_treat[a_index] == 5L, 2L, 3L))
w <- runif(n_units, 0.5, 2)
cohort_order <- order(cohort_index)
cohort_first <- match(1:3, cohort_index[cohort_order])
cohort_last <- cumsum(tabulate(cohort_index[cohort_order], 3L))
Z_a <- matrix(1, n_units, 1)  # intercept-only design
arrays <- list(y, date_start, post_a_index, post_obs_index)
native <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))

# ---- the cell: cohort 1 at date 5 against the never-treated cohort 3,
# base date 2 (the last date before cohort 1's treatment).
treated <- 1L; control <- 3L; s <- 2L; t <- 5L
tr <- c(cohort_first[treated], cohort_last[treated])
ct <- c(cohort_first[control], cohort_last[control])

# 1. support chunks: each cohort's weighted difference sums, chunk by chunk
support_sums <- function(range) {
  total <- c(0, 0, 0)
  for (start in seq(range[1], range[2], by = chunk)) {
    end <- min(start + chunk - 1L, range[2])
    out <- native(vask:::C_gmm_cp08_support_chunk, cohort_order, a_index, w,
                  Z_a, as.integer(c(start, end, 1L)), as.integer(c(s, t)),
                  FALSE, NULL)
    stopifnot(identical(out$status, integer(4)))
    total <- total + out$sums
  }
  total
}
chunked <- cbind(support_sums(tr), support_sums(ct))

# 2. fit pass 1 over the two supports
pass1 <- native(vask:::C_gmm_cp08_fit_pass1, cohort_order, a_index, w, Z_a,
                matrix(as.integer(c(tr, s, t, ct, s, t)), 4), integer(0),
                c(0, 0), as.integer(c(1L, chunk, ct)), FALSE, NULL, NULL)
stopifnot(identical(pass1$status, integer(4)))
weight_t <- pass1$sums[2, 1]
weight_c <- pass1$sums[2, 2]

# 3. the intercept solve: with an intercept-only design the normal equation
# is (sum w) alpha = sum w dy over the controls
alpha <- pass1$sums[3, 2] / weight_c
effect <- pass1$sums[3, 1] / weight_t - alpha

# 4. fit pass 2: the control residuals against alpha
pass2 <- native(vask:::C_gmm_cp08_fit_pass2, cohort_order, a_index, w, Z_a,
                matrix(as.integer(c(s, t)), 2), matrix(c(0, 0, alpha, 0), 4),
                integer(0), numeric(0), numeric(0), as.integer(c(ct, chunk)),
                NULL)
stopifnot(identical(pass2$status, integer(4)))

# 5. OR influence chunks over the cell's frame rows: no forcing (s1 = 0,
# s2 = 1, forcing coefficients 0), unscaled residuals (s3 = 1), block
# divisor W_c / n and link divisor W_t / n with the effect as offset.
cell_rows <- cohort_order[c(tr[1]:tr[2], ct[1]:ct[2])]
n <- length(cell_rows)
phi <- NULL
for (rows in split(cell_rows, ceiling(seq_along(cell_rows) / chunk))) {
  out <- native(vask:::C_gmm_cp08_or_if_chunk, rows, cohort_index, a_index, w,
                as.integer(c(s, t)),
                matrix(as.integer(c(treated, 1L, 2L, control, 1L, 2L)), 3),
                matrix(c(0, 1, 1, 0, 1, 1), 3), 2L,
                matrix(c(alpha, weight_c / n, 0), 3), matrix(1L, 2, 1),
                matrix(c(effect, weight_t / n, 0), 3), list(NULL, "att"), NULL)
  stopifnot(identical(out$status, integer(4)))
  phi <- c(phi, list(out$phi))
}

# 6. mean and centred scatter of the influence rows: the two unit-batch
# passes, unit weights 1
unit_batch <- vask:::C_gmm_if_unit_batch
counts <- c(0, n, 0, 0); ws <- 0; rs <- 0
for (psi in phi) {
  out <- .Call(unit_batch, 1L, psi, rep(1, nrow(psi)), logical(nrow(psi)),
               counts, ws, rs, NULL, NULL, 1e9)
  counts <- out$counts; ws <- out$weighted_sum; rs <- out$raw_sum
}
if_mean <- unname(ws / counts[4])
counts[1] <- 0; S <- matrix(0, 1, 1)
for (psi in phi) {
  out <- .Call(unit_batch, 2L, psi, rep(1, nrow(psi)), logical(nrow(psi)),
               counts, NULL, NULL, if_mean, S, 1e9)
  counts <- out$counts; S <- out$S
}
scatter <- S[1, 1]
se <- sqrt(scatter) / n

# ---- the same cell directly: difference of weighted mean differences and
# the standard error of a difference of two independent weighted means
dy <- outcome[, t] - outcome[, s]
direct <- function(g) {
  keep <- first_treat == g
  wg <- w[match(which(keep), a_index)]
  m <- sum(wg * dy[keep]) / sum(wg)
  c(mean = m, var = sum((wg * (dy[keep] - m))^2) / sum(wg)^2)
}
d_t <- direct(3L)
d_c <- direct(0L)

cat(sprintf("ATT(g = 3, t = %d), base date %d: %d treated and %d control units\n",
            t, s, tr[2] - tr[1] + 1L, ct[2] - ct[1] + 1L))
cat(sprintf("mean of the influence function (unit-batch pass 1) = %.3g\n", if_mean))
cat(sprintf("support chunks vs fit pass 1 sums: largest difference %.3g\n",
            max(abs(chunked - pass1$sums))))
cat(sprintf("control residual sum (fit pass 2) = %.3g\n", pass2$moments[1, 1]))
print(data.frame(
  row.names = c("native OR pipeline", "difference of means in R"),
  estimate = c(effect, d_t[["mean"]] - d_c[["mean"]]),
  std.error = c(se, sqrt(d_t[["var"]] + d_c[["var"]]))), digits = 15)

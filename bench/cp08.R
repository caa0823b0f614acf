# Throughput of the cp08 OR kernels on a balanced panel of 1e6 frame rows
# (one per A-unit) and 10 calendar dates, next to the same quantities in
# vectorised R:
#   fit pass 1     support sums of all three cohorts for the pair (3, 8)
#   fit pass 2     control residual moments for the same pair
#   OR IF chunks   two links (cohort 1 and cohort 2 against the controls)
#                  over all frame rows, in chunks of `chunk` rows
# Rows per second count frame rows visited per run; mem_alloc is what
# bench::mark records as allocated on the R heap during one run (outputs and
# the kernels' transient scratch).
#
# Run from the package root with vask installed, for example
#   Rscript bench/cp08.R
library(bench)

n_units <- 1e6L
n_dates <- 10L
chunk <- 65536L
s <- 3L
t <- 8L

set.seed(1)
first_treat <- rep(c(4L, 7L, 0L), length.out = n_units)
cohort_of_unit <- match(first_treat, c(4L, 7L, 0L))
y <- rnorm(n_units * n_dates) + rep(0.1 * seq_len(n_dates), each = n_units)
date_start <- as.integer((seq_len(n_dates) - 1L) * n_units + 1L)
post_a_index <- rep(seq_len(n_units), n_dates)
post_obs_index <- seq_len(n_units * n_dates)
a_index <- seq_len(n_units)
cohort_index <- cohort_of_unit[a_index]
w <- runif(n_units, 0.5, 2)
Z_a <- matrix(1, n_units, 1)
cohort_order <- order(cohort_index)
first <- match(1:3, cohort_index[cohort_order])
last <- cumsum(tabulate(cohort_index[cohort_order], 3L))
n_c <- last[3] - first[3] + 1L

fit_pass1 <- vask:::C_gmm_cp08_fit_pass1
fit_pass2 <- vask:::C_gmm_cp08_fit_pass2
or_if_chunk <- vask:::C_gmm_cp08_or_if_chunk

sup1 <- matrix(as.integer(rbind(first, last, s, t)), 4)
native_pass1 <- function() {
  .Call(fit_pass1, y, date_start, post_a_index, post_obs_index, cohort_order,
        a_index, w, Z_a, sup1, integer(0), c(0, 0, 0),
        as.integer(c(1L, chunk, first[3], last[3])), FALSE, NULL, NULL)
}
pass1 <- native_pass1()
stopifnot(identical(pass1$status, integer(4)))
alpha <- pass1$sums[3, 3] / pass1$sums[2, 3]
effect <- pass1$sums[3, 1:2] / pass1$sums[2, 1:2] - alpha

native_pass2 <- function() {
  .Call(fit_pass2, y, date_start, post_a_index, post_obs_index, cohort_order,
        a_index, w, Z_a, matrix(c(s, t), 2), matrix(c(0, 0, alpha, 0), 4),
        integer(0), numeric(0), numeric(0),
        as.integer(c(first[3], last[3], chunk)), NULL)
}

n <- n_units
sup <- matrix(as.integer(c(1L, 1L, 2L, 2L, 1L, 2L, 3L, 1L, 2L)), 3)
sup_par <- matrix(c(0, 1, 1), 3, 3)
blk_par <- matrix(c(alpha, pass1$sums[2, 3] / n, 0), 3)
lnk <- matrix(c(1L, 1L, 2L, 1L), 2)
lnk_par <- rbind(effect, pass1$sums[2, 1:2] / n, 0)
chunks <- split(seq_len(n_units), ceiling(seq_len(n_units) / chunk))
native_or_if <- function() {
  for (rows in chunks) {
    out <- .Call(or_if_chunk, y, date_start, post_a_index, post_obs_index,
                 rows, cohort_index, a_index, w, as.integer(c(s, t)), sup,
                 sup_par, 3L, blk_par, lnk, lnk_par, NULL, NULL)
  }
  out
}

# ---- the same quantities in vectorised R (slot rule, whole panel at once)
dy_of_rows <- function(rows) {
  a <- a_index[rows]
  y[post_obs_index[date_start[t] + a - 1L]] - y[post_obs_index[date_start[s] + a - 1L]]
}
r_pass1 <- function() {
  dy <- dy_of_rows(cohort_order)
  g <- cohort_index[cohort_order]
  ww <- w[cohort_order]
  rbind(rowsum(ww, g)[, 1], rowsum(ww, g)[, 1], rowsum(ww * dy, g)[, 1])
}
r_pass2 <- function() {
  rows <- cohort_order[first[3]:last[3]]
  r <- dy_of_rows(rows) - alpha
  c(sum(w[rows] * r), sum(w[rows] * r * r), 0)
}
r_or_if <- function() {
  dy <- dy_of_rows(seq_len(n_units))
  control <- ifelse(cohort_index == 3L, w * (dy - alpha), 0) / blk_par[2]
  sapply(1:2, function(l) {
    ifelse(cohort_index == l, w * ((dy - alpha) - effect[l]), 0) / lnk_par[2, l] -
      control
  })
}

stopifnot(isTRUE(all.equal(pass1$sums, r_pass1(), check.attributes = FALSE)))
stopifnot(isTRUE(all.equal(native_pass2()$moments[, 1], r_pass2())))
stopifnot(isTRUE(all.equal(native_or_if()$phi,
                           r_or_if()[tail(chunks, 1)[[1]], ],
                           check.attributes = FALSE)))

timings <- bench::mark(
  `fit pass 1 (native)` = native_pass1(),
  `fit pass 1 (R)` = r_pass1(),
  `fit pass 2 (native)` = native_pass2(),
  `fit pass 2 (R)` = r_pass2(),
  `OR IF chunks (native)` = native_or_if(),
  `OR IF (R)` = r_or_if(),
  check = FALSE, min_iterations = 3, filter_gc = FALSE
)
rows <- c(n_units, n_units, n_c, n_c, n_units, n_units)
table <- data.frame(
  operation = as.character(timings$expression),
  rows = format(rows, big.mark = ","),
  median = format(timings$median),
  rows_per_second = sprintf("%.3g", rows / as.numeric(timings$median)),
  mem_alloc = format(timings$mem_alloc)
)
# How many times faster each kernel runs than its vectorised R counterpart
# (the row below it), medians of the same run.
median_s <- as.numeric(timings$median)
table$native_speedup <- ""
table$native_speedup[c(1, 3, 5)] <- sprintf("%.1fx", median_s[c(2, 4, 6)] / median_s[c(1, 3, 5)])
print(table, row.names = FALSE, right = FALSE)

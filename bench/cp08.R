# Throughput of the cp08 OR kernels on a balanced panel of 1e6 frame rows
# (one per A-unit) and 10 calendar dates, next to the same quantities in
# vectorised R:
#   fit pass 1     support sums of all three cohorts for the pair (3, 8)
#   fit pass 2     control residual moments for the same pair
#   support chunks outcome differences, weighted sums and augmented rows
#                  (sqrt(w), sqrt(w) dy) of every cohort's rows for the pair,
#                  in chunks of `chunk` rows of a cohort
#   OR IF chunks   two links (cohort 1 and cohort 2 against the controls)
#                  over all frame rows, in chunks of `chunk` rows
# Rows per second count frame rows visited per run; mem_alloc is what
# bench::mark records as allocated on the R heap during one run (outputs and
# the kernels' transient scratch); cpu_per_run is the processor time of one
# run (user + system, the mean of a few runs), which other processes on a
# shared machine disturb less than the elapsed medians.
#
# Run from the package root with vask installed, for example
#   Rscript bench/cp08.R
# Where first touches of fresh pages are expensive (some virtual machines),
# the figures depend on whether the allocator hands back recycled memory;
#   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296 Rscript bench/cp08.R
# keeps freed blocks for reuse, as in a long session.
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
support_chunk <- vask:::C_gmm_cp08_support_chunk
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

# Support chunks: each cohort's stretch of `cohort_order` in chunks of
# `chunk` positions, one call per chunk.
chunk_first <- unlist(lapply(1:3, function(h) seq(first[h], last[h], by = chunk)))
chunk_last <- pmin(chunk_first + chunk - 1L,
                   last[findInterval(chunk_first, first)])
native_support <- function() {
  lapply(seq_along(chunk_first), function(k) {
    .Call(support_chunk, y, date_start, post_a_index, post_obs_index,
          cohort_order, a_index, w, Z_a,
          c(chunk_first[k], chunk_last[k], 1L), c(s, t), FALSE, NULL)
  })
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
chunk_of_position <- findInterval(seq_along(cohort_order), chunk_first)
r_support <- function() {
  rows <- cohort_order
  a <- a_index[rows]
  dy <- dy_of_rows(rows)
  if (!all(is.finite(dy))) stop("non-finite outcome difference")
  if (!all(Z_a[a, 1] == 1)) stop("design intercept is not 1")
  ww <- w[rows]
  root <- sqrt(ww)
  sums <- rowsum(cbind(ww, ww, ww * dy), chunk_of_position, reorder = FALSE)
  list(sums = sums, augmented = cbind(root, root * dy))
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
local({
  native <- native_support()
  plain <- r_support()
  stopifnot(all(vapply(native, function(o) identical(o$status, integer(4)), TRUE)),
            isTRUE(all.equal(t(sapply(native, `[[`, "sums")), plain$sums,
                             check.attributes = FALSE)),
            identical(do.call(rbind, lapply(native, `[[`, "augmented")),
                      unname(plain$augmented)))
})
stopifnot(isTRUE(all.equal(native_or_if()$phi,
                           r_or_if()[tail(chunks, 1)[[1]], ],
                           check.attributes = FALSE)))

timings <- bench::mark(
  `fit pass 1 (native)` = native_pass1(),
  `fit pass 1 (R)` = r_pass1(),
  `fit pass 2 (native)` = native_pass2(),
  `fit pass 2 (R)` = r_pass2(),
  `support chunks (native)` = native_support(),
  `support chunks (R)` = r_support(),
  `OR IF chunks (native)` = native_or_if(),
  `OR IF (R)` = r_or_if(),
  check = FALSE, min_iterations = 3, filter_gc = FALSE
)
rows <- c(n_units, n_units, n_c, n_c, n_units, n_units, n_units, n_units)
table <- data.frame(
  operation = as.character(timings$expression),
  rows = format(rows, big.mark = ","),
  median = format(timings$median),
  rows_per_second = sprintf("%.3g", rows / as.numeric(timings$median)),
  mem_alloc = format(timings$mem_alloc)
)
runs <- list(native_pass1, r_pass1, native_pass2, r_pass2, native_support,
             r_support, native_or_if, r_or_if)
cpu_s <- vapply(runs, function(f) {
  used <- system.time(for (i in 1:5) f())
  sum(used[c("user.self", "sys.self")]) / 5
}, 0)
table$cpu_per_run <- sprintf("%.1fms", 1000 * cpu_s)
# How many times faster each kernel runs than its vectorised R counterpart
# (the row below it), medians of the same run.
# The processor-time ratio is the same comparison with the time other
# processes took from this one left out.
median_s <- as.numeric(timings$median)
native_at <- c(1, 3, 5, 7)
table$native_speedup <- ""
table$native_speedup[native_at] <- sprintf("%.1fx", median_s[native_at + 1] / median_s[native_at])
table$cpu_speedup <- ""
table$cpu_speedup[native_at] <- sprintf("%.1fx", cpu_s[native_at + 1] / cpu_s[native_at])
print(table, row.names = FALSE, right = FALSE)

# Throughput of the frozen-operator kernels on a panel of 1e6 frame rows
# (one per A-unit) and 4 calendar dates, every unit observed at every date,
# so that the same posting arrays serve the bounded layout (date bounds) of
# the sparse kernels and the balanced slot rule of the cp08 kernels:
#   sparse OR        C_gmm_or_sparse_if, three supports over (2, 4), two
#                    blocks on the control supports, two links
#   cp08 OR chunk    C_gmm_cp08_or_if_chunk, the same estimator (ragged blocks)
#   sparse DR        C_gmm_dr_sparse_prepare then C_gmm_dr_sparse_assemble:
#                    one OR column, one global beta block, one treatment
#                    model on two treatment columns
#   vectorised R     the same quantities over the whole panel at once, with
#                    the differences read by slot arithmetic or, as the
#                    bounded layout requires, by matching units in each
#                    date's posting block
# All kernels run in chunks of `chunk` rows. Rows per second count frame
# rows per run; mem_alloc is what bench::mark records as allocated on the R
# heap during one run (outputs and the kernels' transient scratch).
#
# Run from the package root with vask installed: Rscript bench/sparse.R
library(bench)

n_units <- 1e6L
n_dates <- 4L
chunk <- 65536L
s <- 2L
t <- 4L

set.seed(1)
cohort_index <- rep(1:3, length.out = n_units)
a_index <- seq_len(n_units)
w <- runif(n_units, 0.5, 2)
y <- rnorm(n_units * n_dates) + rep(0.1 * seq_len(n_dates), each = n_units)
post_a_index <- rep(seq_len(n_units), n_dates)
post_obs_index <- seq_len(n_units * n_dates)
date_start <- as.integer((seq_len(n_dates) - 1L) * n_units + 1L)
bounds <- rbind(date_start, date_start + n_units - 1L)
dimnames(bounds) <- NULL
Z <- cbind(1, rnorm(n_units), runif(n_units, 1, 3))
chunks <- split(seq_len(n_units), ceiling(seq_len(n_units) / chunk))

sup_par <- matrix(c(0.4, 2, 1.5, 0.3, 3, 0.7, 0.2, 1.5, 1.1), 3)
lnk_par <- matrix(c(0.2, 5, 0.3, 0.1, 2, -0.4), 3)
or_record <- list(
  1L, matrix(c(1L, s, t, 3L, s, t, 2L, s, t), 3), sup_par,
  matrix(c(1L, 1L, 0L, 1L, 2L, 0L, 1L, 1L, 0L, 3L, 1L, 0L), 6),
  matrix(c(1, 0.3, 4, 0, 1, -0.2, 3, 0), 4), matrix(c(1L, 0L, 1L, 0L, 1L), 5),
  integer(0), numeric(0), numeric(0), numeric(0), c(2L, 3L, 2L),
  c(0.5, -0.25, 1.5), integer(0), numeric(0),
  matrix(c(1L, 1L, 1L, 2L, 3L, 1L), 3), lnk_par, numeric(0))
or_sparse <- vask:::C_gmm_or_sparse_if
or_chunk <- vask:::C_gmm_cp08_or_if_chunk
native_or_sparse <- function() {
  for (rows in chunks)
    out <- .Call(or_sparse, y, post_a_index, post_obs_index, rows, cohort_index,
                 a_index, w, bounds, Z, or_record, NULL)
  out
}
native_or_chunk <- function() {
  for (rows in chunks)
    out <- .Call(or_chunk, y, date_start, post_a_index, post_obs_index, rows,
                 cohort_index, a_index, w, c(s, t),
                 matrix(c(1L, 1L, 2L, 3L, 1L, 2L, 2L, 1L, 2L), 3), sup_par,
                 list(c(1L, 3L, 4L), c(2L, 3L, 2L), c(0.5, -0.25, 1.5)),
                 matrix(c(0.3, 4, 99, -0.2, 3, 99), 3),
                 matrix(c(1L, 1L, 3L, 2L), 2), lnk_par, NULL, NULL)
  out
}
# Differences by slot arithmetic (valid only because every unit is posted at
# every date) and, as the bounded layout must, by looking each unit up in its
# date's posting block.
dy <- function() y[date_start[t] + a_index - 1L] - y[date_start[s] + a_index - 1L]
dy_bounded <- function() {
  at <- function(d) {
    block <- bounds[1, d]:bounds[2, d]
    y[post_obs_index[block[match(a_index, post_a_index[block])]]]
  }
  at(t) - at(s)
}
rate <- function(j, cohort) ifelse(cohort_index == cohort, (w * (1 - sup_par[1, j])) / sup_par[2, j], 0)
r_or <- function(d = dy()) {
  own <- function(cohort, alpha, z) ifelse(cohort_index == cohort, (w * z) * (d - alpha), 0)
  block1 <- ((own(3L, 0.3, 0.7) + own(2L, 0.3, 1.1)) + (0.5 * rate(2, 3L) - 0.25 * rate(3, 2L))) / 4
  block2 <- (own(3L, -0.2, 0.7) + 1.5 * rate(2, 3L)) / 3
  cbind(ifelse(cohort_index == 1L, (w * 1.5) * ((d - 0.3) - 0.2) / 5, 0) - block1 + 0.3 * rate(1, 1L),
        ifelse(cohort_index == 2L, (w * 1.1) * ((d - (-0.2)) - 0.1) / 2, 0) - block2 - 0.4 * rate(3, 2L))
}

# DR: supports 1 (cohort 1), 2 (cohort 3), 3 (cohort 2) over (2, 4); one
# global beta block on control 2 with OR column 2; one model, treated
# support 1 against controls 2 and 3, treatment columns (1, 3).
dr_record <- list(
  1L, matrix(c(1L, s, t, 3L, s, t, 2L, s, t), 3), sup_par,
  matrix(c(1L, 1L, 1L), 3), matrix(c(0.9, 0.3, 0.1), 3), 2L, 2L, 0.4, 3L, 0.3,
  c(1L, 3L), matrix(c(1L, 3L, 1L, 1L), 4), matrix(c(1.1, 0.2, 0.5, -0.3, 2.5, 3.5), 6),
  1:3, matrix(c(-0.3, 0.2), 2), seq(-0.3, 0.2, length.out = 6),
  matrix(seq(0.3, -0.4, length.out = 8), 8), seq(-0.2, 0.35, length.out = 12),
  matrix(0.25, 1, 1), 1L)
dr_prepare <- vask:::C_gmm_dr_sparse_prepare
dr_assemble <- vask:::C_gmm_dr_sparse_assemble
native_dr <- function() {
  for (rows in chunks) {
    prep <- .Call(dr_prepare, y, post_a_index, post_obs_index, rows, cohort_index,
                  a_index, w, bounds, Z, dr_record, NULL)
    n <- length(rows)
    out <- .Call(dr_assemble, prep$up, prep$or_score, prep$direct,
                 list(prep$rhs), dr_record, 1L, NULL)
  }
  out
}
r_dr <- function(d = dy()) {
  up <- cbind(rate(1, 1L), rate(2, 3L), rate(3, 2L))
  control <- cohort_index == 3L
  e_blk <- (d - 0.3) - (0.9 * Z[, 2]) * 0.4
  or_score <- ifelse(control, (w * 0.7) * e_blk, 0) * (0.9 * Z[, 2] - 0.1) + up[, 3] * 0.3
  eta <- Z[, 1] * -0.3 + Z[, 3] * 0.2
  odds <- exp(eta)
  p <- odds / (odds + 1)
  z <- sup_par[3, c(1L, 3L, 2L)][cohort_index]
  D <- as.numeric(cohort_index == 1L)
  omega <- w * z
  cross <- matrix(seq(-0.3, 0.2, length.out = 6), 2)
  rhs <- (omega * (D - p)) * Z[, c(1, 3)] + up %*% t(cross)
  e <- d - (0.2 + (1.1 * Z[, 2]) * 0.4)
  d1 <- (omega * D) * (e - 0.5) / 2.5
  d2 <- ((omega * (1 - D)) * odds) * (e + 0.3) / 3.5
  U <- matrix(seq(-0.2, 0.35, length.out = 12), 4)
  A <- seq(0.3, -0.4, length.out = 8)
  ((d1 - d2) - or_score * 0.25) - drop(rhs %*% A[c(2, 6)]) + drop(up %*% (U[1, ] - U[2, ]))
}

last_rows <- tail(chunks, 1)[[1]]
stopifnot(isTRUE(all.equal(native_or_sparse()$phi, r_or()[last_rows, ], check.attributes = FALSE)))
stopifnot(isTRUE(all.equal(native_or_chunk()$phi, r_or()[last_rows, ], check.attributes = FALSE)))
stopifnot(isTRUE(all.equal(native_dr()$phi[, 1], r_dr()[last_rows])))
stopifnot(identical(dy(), dy_bounded()))

timings <- bench::mark(
  `sparse OR (native)` = native_or_sparse(),
  `cp08 OR chunk (native)` = native_or_chunk(),
  `OR IF (R, slot arithmetic)` = r_or(),
  `OR IF (R, bounded lookup)` = r_or(dy_bounded()),
  `sparse DR prepare + assemble (native)` = native_dr(),
  `DR IF (R, slot arithmetic)` = r_dr(),
  `DR IF (R, bounded lookup)` = r_dr(dy_bounded()),
  check = FALSE, min_iterations = 3, filter_gc = FALSE
)
table <- data.frame(
  operation = as.character(timings$expression),
  rows = format(n_units, big.mark = ","),
  median = format(timings$median),
  rows_per_second = sprintf("%.3g", n_units / as.numeric(timings$median)),
  mem_alloc = format(timings$mem_alloc)
)
print(table, row.names = FALSE, right = FALSE)

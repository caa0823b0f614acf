# Throughput of the cp08 DR kernels on a balanced panel of 1e6 frame rows
# (one per A-unit), 5 calendar dates and two covariates, next to the same
# quantities in vectorised R, for the cell of cohort 1 against the never
# treated cohort 3 (about 2/3 of the frame) at the pair (2, 4):
#   treatment batch   outcome differences, OR residuals, means and summary
#                     blocks of one model over the cell's rows
#   DR chunks         prepare, the batch solve of the treatment IF and the
#                     assembly of the DR IF column, in chunks of `chunk` rows
#   batch solve       the treatment scores of all rows times H^-1
# Rows per second count the cell's frame rows per run of the fastest run;
# mem_alloc is what bench::mark records as allocated on the R heap during
# one run; the ratio is the R time over the native time.
#
# Run from the package root with vask installed, for example
#   Rscript bench/dr.R
library(bench)

n_units <- 1e6L
n_dates <- 5L
chunk <- 65536L
s <- 2L
t <- 4L

set.seed(1)
x1 <- rnorm(n_units)
x2 <- runif(n_units, -1, 1)
first_treat <- ifelse(runif(n_units) < plogis(-0.4 + 0.8 * x1),
                      sample(c(3L, 4L), n_units, TRUE), 0L)
y <- rnorm(n_units * n_dates) +
  as.vector(outer(0.3 + 0.4 * x1 - 0.3 * x2, seq_len(n_dates))) +
  2 * as.vector(outer(first_treat, seq_len(n_dates), function(g, d) g > 0 & d >= g))
date_start <- as.integer((seq_len(n_dates) - 1L) * n_units + 1L)
post_a_index <- rep(seq_len(n_units), n_dates)
post_obs_index <- seq_len(n_units * n_dates)
a_index <- seq_len(n_units)
cohort_index <- match(first_treat, c(3L, 4L, 0L))
w <- runif(n_units, 0.5, 2)
Z_a <- cbind(1, x1, x2)

rows <- which(cohort_index %in% c(1L, 3L))
n <- length(rows)
D <- as.numeric(cohort_index[rows] == 1L)
X_trt <- Z_a[rows, ]
Z_or <- X_trt[, 2:3]
dy_all <- y[date_start[t] + rows - 1L] - y[date_start[s] + rows - 1L]
ols <- lm.wfit(cbind(1, Z_or)[D == 0, ], dy_all[D == 0], w[rows][D == 0])
alpha <- ols$coefficients[[1]]
gamma <- unname(ols$coefficients[2:3])
ps <- .Call(vask:::C_vask_cp04_logit_fast, X_trt, D, w[rows], 1e-10, 50L, n)
eta <- drop(X_trt %*% ps$coefficients)
wp <- w[rows] * D
wm <- w[rows] * exp(eta) * (1 - D)
score <- w[rows] * (D - plogis(eta)) * X_trt
cohort_rows <- list(which(D == 1), which(D == 0))
score_sums <- sapply(cohort_rows, function(r) colSums(score[r, ]))
norm <- c(sum(wp), sum(wm), sum(wp) / n, sum(wm) / n, n)

batch_fn <- vask:::C_gmm_cp08_dr_treatment_batch
native_batch <- function() {
  .Call(batch_fn, y, date_start, post_a_index, post_obs_index, rows, a_index,
        X_trt, Z_or, gamma, wp, wm, cohort_rows, score_sums, colSums(wm * X_trt),
        norm, matrix(c(s, t), 2), matrix(c(1, alpha, 1, 1), 4), c(chunk, 0L), NULL)
}
batch <- native_batch()
stopifnot(identical(batch$status, integer(4)))

sup <- matrix(c(1L, 1L, 2L, 3L, 1L, 2L), 3)
sup_par <- matrix(1, 3, 2)
mdl <- matrix(c(1L, 2L, 1L, 2L, 1L, 3L))
mdl_cross <- matrix(batch$cross[c(1, 4, 2, 5, 3, 6)])
mdl_par <- matrix(c(alpha, batch$means[1:4, 1], batch$V_dr[, 1], batch$U_dr[, 1]))
zc <- colSums(w[rows][D == 0] * Z_or[D == 0, ]) / sum(w[rows][D == 0])
Zc <- sweep(Z_or[D == 0, ], 2, zc) * sqrt(w[rows][D == 0])
qz <- qr(Zc, LAPACK = TRUE)
slope <- list(list(Z_a, 2:3), gamma, qr.R(qz), qz$pivot, as.double(n), 2L,
              matrix(c(1, alpha, zc)), 2L, matrix(0, 2, 1),
              matrix(c(1, batch$d_bar_diff[, 1])))
pieces <- split(seq_len(n), ceiling(seq_len(n) / chunk))
prepare_fn <- vask:::C_gmm_cp08_dr_if_prepare
assemble_fn <- vask:::C_gmm_cp08_dr_if_assemble
solve_fn <- vask:::C_vask_dr_batch_chol_solve
fits <- list(list(H_chol = ps$H_chol))
# The chunk plan the R layer hands to the kernels: frame rows, replay
# weights and treatment-score rows of each chunk (as the vectorised R below
# is handed its full-sample inputs).
plan <- lapply(pieces, function(piece)
  list(rows = rows[piece], replay = seq_along(piece), wp = wp[piece],
       wm = wm[piece], score = score[piece, ]))
dimnames_slope <- list(slope, "att")
native_chunks <- function() {
  out <- vector("list", length(plan))
  for (k in seq_along(plan)) {
    ck <- plan[[k]]
    prep <- .Call(prepare_fn, y, date_start, post_a_index, post_obs_index,
                  ck$rows, cohort_index, a_index, w, c(s, t), sup, sup_par,
                  mdl, mdl_cross, NULL)
    xi <- .Call(solve_fn, fits, 1L, ck$score + prep$upstream, c(3L, 1L))[[1]]
    out[[k]] <- .Call(assemble_fn, ck$rows, cohort_index, a_index, w,
                      prep$gather, sup, sup_par, mdl, mdl_par, xi, ck$replay,
                      ck$wp, ck$wm, 1L, 1L, dimnames_slope, NULL)$phi
  }
  out
}
# The batch solve alone over the whole sample, beside R's product with the
# inverse from chol2inv.
native_solve <- function() .Call(solve_fn, fits, 1L, score, c(3L, 1L))[[1]]
r_solve <- function() score %*% chol2inv(ps$H_chol)

# ---- the same quantities in vectorised R
r_batch <- function() {
  dy <- y[date_start[t] + rows - 1L] - y[date_start[s] + rows - 1L]
  r <- dy - (drop(Z_or %*% gamma) + alpha)
  yp <- sum(wp * dy) / norm[1]; ym <- sum(wm * dy) / norm[2]
  rp <- sum(wp * r) / norm[1]; rm <- sum(wm * r) / norm[2]
  Dp <- colSums(wp * Z_or) / norm[1]; Dm <- colSums(wm * Z_or) / norm[2]
  blocks <- sapply(cohort_rows, function(i)
    c(sum(wp[i] * (r[i] - rp)) / norm[3], sum((r[i] - rm) * wm[i]) / norm[4],
      sum(wp[i]), sum(wm[i]), sum(wp[i] * (dy[i] - yp)) / norm[3],
      sum((dy[i] - ym) * wm[i]) / norm[4]))
  G <- colSums(wm * (r - rm) * X_trt); H <- colSums(wm * (dy - ym) * X_trt)
  list(means = c(rp, rm, rp - rm, yp, ym, yp - ym - sum((Dp - Dm) * gamma)),
       blocks = blocks, G = G, H = H)
}
Hinv <- chol2inv(ps$H_chol)
r_chunks <- function() {
  dy <- y[date_start[t] + rows - 1L] - y[date_start[s] + rows - 1L]
  e <- dy - (drop(Z_or %*% gamma) + alpha)
  wc <- w[rows] * (1 - D)
  slope_if <- n * ((wc * e) * sweep(Z_or, 2, zc)) %*% solve(crossprod(Zc))
  xi <- score %*% Hinv
  v1 <- wp * (e - batch$means[1]) / batch$means[3]
  v2 <- wm * (e - batch$means[2]) / batch$means[4]
  v1 - v2 - drop(slope_if %*% batch$d_bar_diff[, 1]) -
    drop(xi %*% batch$V_dr[c(2, 6, 10), 1])
}

stopifnot(isTRUE(all.equal(batch$means[c(1, 2, 7, 8, 9, 12), 1], r_batch()$means)))
stopifnot(isTRUE(all.equal(unlist(lapply(native_chunks(), as.vector)), r_chunks())))
stopifnot(isTRUE(all.equal(native_solve(), r_solve())))

timings <- bench::mark(
  `treatment batch (native)` = native_batch(),
  `treatment batch (R)` = r_batch(),
  `DR chunks (native)` = native_chunks(),
  `DR IF (R)` = r_chunks(),
  `batch solve (native)` = native_solve(),
  `batch solve (R)` = r_solve(),
  check = FALSE, min_iterations = 3, max_iterations = 5, filter_gc = FALSE
)
# Ratios from the fastest run of each: on a shared machine the medians carry
# the other processes' load.
fastest <- as.numeric(timings$min)
table <- data.frame(
  operation = as.character(timings$expression),
  rows = format(n, big.mark = ","),
  min = format(timings$min),
  median = format(timings$median),
  rows_per_second = sprintf("%.3g", n / fastest),
  mem_alloc = format(timings$mem_alloc),
  R_over_native = c(sprintf("%.2f", fastest[c(2, 4, 6)] / fastest[c(1, 3, 5)]),
                    rep("", 3))[c(1, 4, 2, 5, 3, 6)]
)
options(width = 200)
print(table, row.names = FALSE, right = FALSE)

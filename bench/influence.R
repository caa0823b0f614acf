# Influence aggregation on a 1e6 x 20 IF matrix: the two streamed passes
# (validated routine and its weighted twin) over batches of rows, the one-shot
# mode 3 and the retained chunked covariance, next to the same moments formed
# in R with crossprod of the centred matrix.
#
# Run from the repository root after installing the package, e.g.
#   Rscript bench/influence.R

library(bench)

n <- 1e6L
J <- 20L
batch <- 1e5L
set.seed(20)
psi <- matrix(rnorm(n * J), n, J)
w <- runif(n, 0.5, 2)
starts <- seq.int(1L, n, by = batch)
batches <- lapply(starts, function(s) {
  rows <- s:min(s + batch - 1L, n)
  list(psi = psi[rows, , drop = FALSE], w = w[rows],
       flags = rep(FALSE, length(rows)))
})
budget <- 2^53 - 1
ones <- matrix(1, n, 1)

gmm <- vask:::C_gmm_if_unit_batch
twin <- vask:::C_vask_if_unit_batch_weighted
cov_gram <- vask:::C_vask_retained_cov_gram

gmm_two_pass <- function() {
  counts <- c(0, n, 0, 0)
  ws <- rs <- numeric(J)
  for (b in batches) {
    r <- .Call(gmm, 1L, b$psi, b$w, b$flags, counts, ws, rs, NULL, NULL, budget)
    counts <- r$counts; ws <- r$weighted_sum; rs <- r$raw_sum
  }
  mean <- ws / counts[4]
  counts <- c(0, counts[2:4])
  S <- matrix(0, J, J)
  for (b in batches) {
    r <- .Call(gmm, 2L, b$psi, b$w, b$flags, counts, NULL, NULL, mean, S, budget)
    counts <- r$counts; S <- r$S
  }
  S
}

twin_two_pass <- function() {
  counts <- c(0, n, 0, 0)
  ws <- rs <- numeric(J)
  for (b in batches) {
    r <- .Call(twin, 1L, b$psi, b$w, b$flags, counts, ws, rs, NULL, NULL)
    counts <- r$counts; ws <- r$weighted_sum; rs <- r$raw_sum
  }
  mean <- ws / counts[4]
  counts <- c(0, counts[2:4])
  S <- matrix(0, J, J)
  for (b in batches) {
    r <- .Call(twin, 2L, b$psi, b$w, b$flags, counts, NULL, NULL, mean, S)
    counts <- r$counts; S <- r$S
  }
  S
}

r_weighted <- function() {
  mean <- colSums(psi * w) / sum(w)
  d <- sweep(psi, 2L, mean)
  crossprod(d, d * w)
}

r_unweighted <- function() {
  crossprod(sweep(psi, 2L, colMeans(psi)))
}

# Agreement first, so the timings compare like with like.
stopifnot(
  isTRUE(all.equal(gmm_two_pass(), r_weighted(), check.attributes = FALSE)),
  isTRUE(all.equal(twin_two_pass(), r_weighted(), check.attributes = FALSE)),
  isTRUE(all.equal(.Call(twin, 3L, psi, ones, TRUE, NULL, NULL, NULL, NULL, NULL)$S,
                   r_unweighted(), check.attributes = FALSE)),
  isTRUE(all.equal(.Call(cov_gram, psi, NULL, 65536L, 1, 2L)$V,
                   r_unweighted(), check.attributes = FALSE))
)

# Peak R heap over one evaluation (gc "max used", in MB), next to bench's
# total allocation.
peak_mb <- function(expr) {
  invisible(gc(reset = TRUE))
  force(expr)
  g <- gc()
  sum(g[, ncol(g)])
}

cases <- list(
  "two passes, C_gmm_if_unit_batch" = function() gmm_two_pass(),
  "two passes, weighted modes 1+2" = function() twin_two_pass(),
  "weighted crossprod in R" = function() r_weighted(),
  "mode 3 (one shot, centred)" = function() .Call(twin, 3L, psi, ones, TRUE,
                                                  NULL, NULL, NULL, NULL, NULL),
  "retained cov gram, mode 2" = function() .Call(cov_gram, psi, NULL, 65536L, 1, 2L),
  "centred crossprod in R" = function() r_unweighted()
)

timings <- bench::mark(
  exprs = lapply(cases, function(f) body(f)),
  iterations = 3, check = FALSE, filter_gc = FALSE
)
timings$expression <- names(cases)
baseline <- sum(gc()[, 2])
peaks <- vapply(cases, function(f) peak_mb(f()) - baseline, 0)

print(data.frame(case = names(cases),
                 median = format(timings$median),
                 mem_alloc = format(timings$mem_alloc),
                 peak_heap_mb_above_baseline = round(peaks, 1),
                 row.names = NULL))

# Pass 2 alone, the validated routine beside its weighted twin on the same
# batches, mean and running counts: the ratio of their medians.
pass2_mean <- colSums(psi * w) / sum(w)
pass2_counts <- c(0, n, n, sum(w))
pass2 <- function(routine, validated) {
  counts <- pass2_counts
  S <- matrix(0, J, J)
  for (b in batches) {
    r <- if (validated) {
      .Call(routine, 2L, b$psi, b$w, b$flags, counts, NULL, NULL, pass2_mean, S, budget)
    } else {
      .Call(routine, 2L, b$psi, b$w, b$flags, counts, NULL, NULL, pass2_mean, S)
    }
    counts <- r$counts; S <- r$S
  }
  S
}
stopifnot(identical(pass2(gmm, TRUE), pass2(twin, FALSE)))
pass2_timings <- bench::mark(
  `pass 2, C_gmm_if_unit_batch` = pass2(gmm, TRUE),
  `pass 2, weighted twin` = pass2(twin, FALSE),
  iterations = 5, check = FALSE
)
cat(sprintf("\npass 2: C_gmm_if_unit_batch %s, weighted twin %s, ratio %.2fx\n",
            format(pass2_timings$median[1]), format(pass2_timings$median[2]),
            as.numeric(pass2_timings$median[1]) / as.numeric(pass2_timings$median[2])))

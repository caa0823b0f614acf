# Dominance sums, the cost centre of the CPT machinery: for every grid point
# the sum of the values of all points at or below it in every column. Timed
# through the bootstrap routine on one piece (one draw, no estimation terms,
# one active value per grid point), at G = 1e3, 1e4, 1e5 distinct points with
# one, two and three varying columns, against the naive O(G^2) comparison in
# R; for one column also against the sort-and-cumsum a careful R user would
# write. The naive computation at G = 1e5 would take minutes: it is timed on
# the first 2000 grid points and scaled by G / 2000 (reported as such).
# Times are CPU seconds of this process (user + system), which a machine
# shared with other work inflates less than elapsed time; memory is what R
# allocates during one call (bench::mark), the native scratch included.
#
# Run from the repository root after installing the package, e.g.
#   Rscript bench/cpt.R

library(bench)

batch <- vask:::C_vask_cpt_batch_cvmb
sizes <- c(1e3L, 1e4L, 1e5L)
subset_points <- 2000L

# One piece whose statistic is the mean of the squared dominance sums.
piece_of <- function(z, v) {
  G <- nrow(z)
  list(zd = z, mult = rep(1, G), M = G, Rmat = matrix(0, G, 0), Lmat = matrix(0, 0, G),
       AggX = matrix(0, 1, 0), AggK = matrix(0, 1, 0), A_k = rep(1L, G), A_d = seq_len(G),
       A_v = v)
}
native_statistic <- function(piece) .Call(batch, matrix(1, 1, 1), list(piece), 1)

# Naive: each grid point compared with every other, one vectorised pass per point.
naive_sums <- function(z, v, points = seq_len(nrow(z))) {
  zt <- t(z)
  q <- ncol(z)
  vapply(points, function(g) sum(v[colSums(zt <= z[g, ]) == q]), 0)
}
# One column: sort once, cumulate, and read each point's run end.
sorted_sums <- function(z, v) {
  o <- order(z[, 1])
  cumsum(v[o])[findInterval(z[, 1], z[o, 1])]
}

cpu_seconds <- function(expr, reps) {
  expr <- substitute(expr)
  env <- parent.frame()
  t <- system.time(for (i in seq_len(reps)) eval(expr, env))
  (t[["user.self"]] + t[["sys.self"]]) / reps
}

set.seed(7)
rows <- list()
for (vc in 1:3) {
  for (G in sizes) {
    z <- matrix(runif(G * vc), G, vc)
    v <- rnorm(G)
    piece <- piece_of(z, v)
    if (G == sizes[1]) {
      stopifnot(isTRUE(all.equal(native_statistic(piece), mean(naive_sums(z, v)^2))))
      if (vc == 1) stopifnot(isTRUE(all.equal(sorted_sums(z, v), naive_sums(z, v))))
    }
    reps <- if (G == 1e3) 200L else if (G == 1e4 && vc < 3) 20L else if (vc < 3) 3L else 1L
    native_s <- cpu_seconds(native_statistic(piece), reps)
    native_mem <- bench::mark(native_statistic(piece), iterations = 1,
                              check = FALSE)$mem_alloc
    extrapolated <- G > 1e4
    points <- if (extrapolated) seq_len(subset_points) else seq_len(G)
    naive_s <- cpu_seconds(naive_sums(z, v, points), 1L) * G / length(points)
    sorted_s <- if (vc == 1) cpu_seconds(sorted_sums(z, v), 5L) else NA
    rows[[length(rows) + 1]] <- data.frame(
      columns = vc, G = G, native_ms = 1e3 * native_s,
      native_mem = format(native_mem),
      naive_R_s = naive_s, naive_ratio = naive_s / native_s,
      naive_note = if (extrapolated) "extrapolated" else "measured",
      sorted_R_ms = 1e3 * sorted_s, sorted_ratio = sorted_s / native_s)
  }
}
result <- do.call(rbind, rows)
print(result, digits = 3, row.names = FALSE)

# Growth of the native cost: exponent b in time ~ G^b between 1e4 and 1e5.
cat("\nnative cost growth exponent (1e4 -> 1e5):\n")
for (vc in 1:3) {
  t <- result$native_ms[result$columns == vc]
  cat(sprintf("  %d varying column(s): %.2f\n", vc, log10(t[3] / t[2])))
}

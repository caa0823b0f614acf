# Panel scans on 1e6-row panels, next to the fastest plain R computing the
# same result:
# - the pair-support scan of one date pair over 1e6 A-units (about 700,000
#   postings per date, 50 support cells), against a marker vector, tabulate
#   and rowsum;
# - occupancy accumulation of 1e6 frame rows (10 cohort labels, 8 calendar
#   dates, histories of 2 to 8 dates over 200,000 A-units), against a
#   presence matrix and one tabulate per date pair.
#
# Run from the repository root after installing the package, e.g.
#   Rscript bench/panel.R

library(bench)

set.seed(31)

# ---- pair-support scan ------------------------------------------------------
N <- 1e6L
K <- 50L
observed_s <- which(runif(N) < 0.7)
observed_t <- which(runif(N) < 0.7)
post_a_index <- c(observed_s, observed_t)
bounds <- c(1L, length(observed_s), length(observed_s) + 1L, length(post_a_index))
unit_cell <- sample.int(K, N, replace = TRUE)
unit_mass <- runif(N, 0.5, 2)
scan <- vask:::C_vask_pair_support_scan

c_pair_support <- function() {
  .Call(scan, post_a_index, bounds, unit_cell, unit_mass, NULL, c(K, N),
        65536, NULL, NULL)
}

r_pair_support <- function() {
  at_t <- logical(N)
  at_t[post_a_index[bounds[3]:bounds[4]]] <- TRUE
  s_units <- post_a_index[bounds[1]:bounds[2]]
  both <- s_units[at_t[s_units]]
  cells <- unit_cell[both]
  mass <- numeric(K)
  sums <- rowsum(unit_mass[both], cells, reorder = FALSE)
  mass[as.integer(rownames(sums))] <- sums[, 1]
  list(pair_count = tabulate(cells, K), pair_mass = mass, n_observed = length(both))
}

# ---- occupancy accumulation -------------------------------------------------
rows <- 1e6L
n_units <- 2e5L
n_cal <- 8L
labels <- 10L
histories <- lapply(seq_len(n_units), function(a) sort(sample.int(n_cal, sample(2:n_cal, 1L))))
hist_len <- lengths(histories)
hist_start <- cumsum(hist_len) - hist_len + 1L
hist_dates <- unlist(histories)
row_unit <- sample.int(n_units, rows, replace = TRUE)
row_label <- sample.int(labels, rows, replace = TRUE)
occupancy <- vask:::C_vask_occupancy_accumulate
ctl <- list(rows, n_cal, 1e6, 1e6, Inf, Inf, NULL, NULL)

c_occupancy <- function() {
  .Call(occupancy, row_unit, hist_len, hist_start, row_label, hist_dates, ctl)
}

r_occupancy <- function() {
  present <- matrix(FALSE, n_units, n_cal)
  present[cbind(rep.int(seq_len(n_units), hist_len), hist_dates)] <- TRUE
  at <- present[row_unit, , drop = FALSE]
  out <- list()
  for (s in seq_len(n_cal - 1L)) {
    for (t in (s + 1L):n_cal) {
      counts <- tabulate(row_label[at[, s] & at[, t]], labels)
      hit <- which(counts > 0L)
      out[[length(out) + 1L]] <- data.frame(label = hit, s = s, t = t,
                                            count = as.double(counts[hit]))
    }
  }
  out <- do.call(rbind, out)
  out[order(out$label, out$s, out$t), ]
}

# Agreement first, so the timings compare like with like.
cp <- c_pair_support()
rp <- r_pair_support()
stopifnot(identical(cp$pair_count, rp$pair_count),
          identical(cp$n_observed, rp$n_observed),
          isTRUE(all.equal(cp$pair_mass, rp$pair_mass, tolerance = 1e-12)))
co <- c_occupancy()
ro <- r_occupancy()
stopifnot(identical(co$cohort_a_index, ro$label), identical(co$s_index, ro$s),
          identical(co$t_index, ro$t), identical(co$count, ro$count))

# Peak R heap over one evaluation (gc "max used", in MB), above the heap
# in use before it.
peak_mb <- function(f) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  invisible(gc(reset = TRUE))
  f()
  g <- gc()
  sum(g[, ncol(g)]) - before
}

cases <- list(
  "pair-support scan, C_vask_pair_support_scan" = c_pair_support,
  "pair-support scan, plain R" = r_pair_support,
  "occupancy, C_vask_occupancy_accumulate" = c_occupancy,
  "occupancy, plain R" = r_occupancy
)
timings <- bench::mark(
  exprs = lapply(cases, function(f) body(f)),
  iterations = 3, check = FALSE, filter_gc = FALSE
)
peaks <- vapply(cases, peak_mb, 0)
medians <- as.numeric(timings$median)
report <- data.frame(case = names(cases),
                     median = format(timings$median),
                     ratio_to_plain_R = round(medians / rep(medians[c(2, 4)], each = 2), 3),
                     mem_alloc = format(timings$mem_alloc),
                     peak_heap_mb = round(peaks, 1),
                     row.names = NULL)
print(report)

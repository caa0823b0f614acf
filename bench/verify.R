# Recoding and posting layout of a long panel of 1e5, 1e6 and 1e7 rows:
# verification mode 10 (recode the sorted panel: units, calendar, per-row
# vectors) followed by mode 11 (observed and missing tables, unit
# bookkeeping, postings), next to the same two results computed in base R
# with order, match, tabulate and cumsum (the reference computations of the
# tests, which skip the validation the native modes do).
#
# The panel: units of 12 calendar dates with about 10% of the rows dropped
# (an unbalanced panel) and about 10% of the outcomes missing; groups
# 0, 4 or 8 per unit. For each size the script prints the fastest and the
# median wall time of each side (5 runs; 1 at 1e7 rows) and the ratio of the
# fastest; the least CPU time (user + system, after a full collection) of a
# run and its ratio, steadier than wall time when other work shares the
# cores; the R heap allocated per run (bench's mem_alloc); the peak R heap
# growth during one run (gc's "max used", outputs included); and how CPU
# time grows with the number of rows.
#
# Run from the package root with vask installed:
#   Rscript bench/verify.R            # 1e5 and 1e6 rows
#   Rscript bench/verify.R 1e7        # also 1e7 rows (one run of each side)
source(file.path("tests", "testthat", "helper-verify.R"))

sizes <- c(1e5, 1e6)
extra <- suppressWarnings(as.numeric(commandArgs(trailingOnly = TRUE)))
sizes <- unique(c(sizes, extra[is.finite(extra)]))

make_panel <- function(n_rows, n_dates = 12L, seed = 1L) {
  set.seed(seed)
  units <- ceiling(n_rows / (0.9 * n_dates))
  id <- rep(seq_len(units), each = n_dates)
  time <- rep(as.double(seq_len(n_dates)), units)
  keep <- runif(length(id)) < 0.9
  id <- id[keep]
  time <- time[keep]
  n <- length(id)
  y <- round(rnorm(n), 3)
  y[runif(n) < 0.1] <- NA
  group <- c(0, 4, 8)[id %% 3L + 1L]
  list(id = id, time = time, y = y, group = group)
}

native_layout <- function(p) {
  rec <- .Call(vask:::C_vask_verify_fast, 10L, p, NULL, NULL, NULL)
  .Call(vask:::C_vask_verify_fast, 11L, rec$pos_unit, rec$tt_d, rec$y_ord,
        list(rec$g_ord, length(rec$first), rec$calendar))
}

base_layout <- function(p) {
  rec <- reference_recode(p$id, p$time, p$y, p$group)
  reference_layout(rec$pos_unit, rec$tt_d, rec$y_ord, rec$g_ord,
                   length(rec$first), rec$calendar)
}

# bench::mark timings (the fastest run is the least disturbed by other load
# on the machine), the R heap allocated per run (mem_alloc), and the peak R
# heap growth (MB) of one run from gc's "max used".
measure <- function(f, p, runs) {
  timing <- bench::mark(f(p), iterations = runs, check = FALSE,
                        filter_gc = FALSE, memory = TRUE)
  cpu <- min(vapply(seq_len(runs), function(i) {
    used <- system.time(f(p), gcFirst = TRUE)
    used[["user.self"]] + used[["sys.self"]]
  }, 1))
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  out <- f(p)
  peak <- sum(gc()[, 6]) - before
  rm(out)
  c(min_s = as.numeric(timing$min), median_s = as.numeric(timing$median),
    cpu_s = cpu,
    alloc_mb = as.numeric(timing$mem_alloc) / 2^20, peak_mb = peak)
}

check <- make_panel(1e5)
stopifnot(identical(native_layout(check), base_layout(check)))

results <- list()
for (n in sizes) {
  p <- make_panel(n)
  runs <- if (n >= 1e7) 1L else 5L
  nat <- measure(native_layout, p, runs)
  ref <- measure(base_layout, p, runs)
  results[[length(results) + 1L]] <- data.frame(
    rows = length(p$id), native_min_s = nat[["min_s"]],
    base_r_min_s = ref[["min_s"]], ratio = ref[["min_s"]] / nat[["min_s"]],
    native_median_s = nat[["median_s"]], base_r_median_s = ref[["median_s"]],
    native_cpu_s = nat[["cpu_s"]], base_r_cpu_s = ref[["cpu_s"]],
    cpu_ratio = ref[["cpu_s"]] / nat[["cpu_s"]],
    native_alloc_mb = nat[["alloc_mb"]], base_r_alloc_mb = ref[["alloc_mb"]],
    native_peak_mb = nat[["peak_mb"]], base_r_peak_mb = ref[["peak_mb"]])
  rm(p)
  invisible(gc())
}
table <- do.call(rbind, results)
grows <- function(x) c(NA, x[-1] / x[-length(x)])
table$native_growth <- grows(table$native_cpu_s)
table$base_r_growth <- grows(table$base_r_cpu_s)
table$rows_growth <- grows(table$rows)
print(format(table, digits = 3), row.names = FALSE)

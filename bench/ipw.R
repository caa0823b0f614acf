# Cost of the IPW influence chunks over a balanced panel of 1e6 A-units and
# 10 dates (1e7 postings): nine links (base date 1 against dates 2..10)
# sharing one propensity model with three design columns, walked in chunks
# of 65536 A-units by the validated chunk (C_gmm_ipw_if_chunk) and by the
# raw chunk (C_vask_ipw_raw_if_chunk), beside the same influence matrix
# computed at once with vectorised R. Rows are A-unit x link cells.
#
# Run from the package root with vask installed, for example
#   Rscript bench/ipw.R
library(bench)

set.seed(1)
n <- 1e6L
n_dates <- 10L
chunk <- 65536L
x1 <- rnorm(n)
x2 <- runif(n, -1, 1)
Z <- cbind(1, x1, x2)
cohort <- ifelse(runif(n) < plogis(-0.3 + 0.5 * x1), 1L, 2L)
w <- runif(n, 0.5, 2)
obs_order <- sample(n * n_dates)
y <- rnorm(n * n_dates)[obs_order]
post_obs_index <- order(obs_order)
post_a_index <- rep(seq_len(n), n_dates)
date_start <- as.integer((seq_len(n_dates) - 1L) * n + 1L)
links <- rbind(1L, 2:n_dates)
L <- ncol(links)

# One fitted model's pieces (any finite values serve the timing).
beta <- c(-0.3, 0.5, 0.1)
rates <- c(1, 1)
eta <- drop(Z %*% beta)
odds <- exp(eta)
prob <- odds / (1 + odds)
treated <- cohort == 1L
link_par <- rbind(Tmean = seq(0.1, 0.9, length.out = L), Cmean = 0.2,
                  mean_a = mean(w * treated), mean_b = mean(w * odds * !treated),
                  matrix(c(0.3, -0.2, 0.4), 3, L), theta1 = 0, theta2 = 0)

vectorised_r <- function() {
  score <- (w / rates[cohort]) * (treated - prob)
  phi <- matrix(0, n, L)
  for (l in seq_len(L)) {
    at <- function(d) y[post_obs_index[date_start[d] + seq_len(n) - 1L]]
    dy <- at(links[2, l]) - at(links[1, l])
    par <- link_par[, l]
    term <- ifelse(treated, ((w / rates[cohort]) / par[3]) * (dy - par[1]),
                   (-((w * odds) / rates[cohort]) / par[4]) * (dy - par[2]))
    phi[, l] <- w * par[7 + cohort] + (term + score * drop(Z %*% par[5:7]))
  }
  phi
}

gmm_chunks <- function() {
  score <- (w / rates[cohort]) * (treated - prob)
  out <- vector("list", ceiling(n / chunk))
  for (k in seq_along(out)) {
    a <- (k - 1L) * chunk + 1L
    B <- min(chunk, n - a + 1L)
    j <- a:(a + B - 1L)
    out[[k]] <- .Call(vask:::C_gmm_ipw_if_chunk, y, date_start, post_a_index,
                      post_obs_index, a, B, seq_len(B), cohort[j], w[j],
                      rates[cohort[j]], odds[j], score[j], Z[j, , drop = FALSE],
                      links, link_par, NULL, FALSE, NULL)$phi
  }
  do.call(rbind, out)
}

pairs <- rbind(date_start[links[1, ]], date_start[links[1, ]] + n - 1L,
               date_start[links[2, ]], date_start[links[2, ]] + n - 1L, 1L)
storage.mode(pairs) <- "integer"
models <- rbind(seq_len(L), 1L, 2L, 1L, 2L, 0L)
storage.mode(models) <- "integer"
raw_parameters <- c(lapply(seq_len(L), function(l) {
  par <- link_par[, l]
  c(par[3], par[1], par[4], par[2], beta, par[5:7], rates, 0, 0, par[8:9])
}), list(seq_len(L)))
raw_chunks <- function() {
  out <- vector("list", ceiling(n / chunk))
  for (k in seq_along(out)) {
    a <- (k - 1L) * chunk + 1L
    B <- min(chunk, n - a + 1L)
    out[[k]] <- .Call(vask:::C_vask_ipw_raw_if_chunk, a:(a + B - 1L),
                      post_a_index, post_obs_index, y, cohort, w, Z, pairs,
                      matrix(1L, 2L, L), models, raw_parameters)$phi
  }
  do.call(rbind, out)
}

# All three must compute the same matrix for the timings to compare.
reference <- vectorised_r()
stopifnot(isTRUE(all.equal(gmm_chunks(), reference, tolerance = 1e-12)),
          isTRUE(all.equal(raw_chunks(), reference, tolerance = 1e-12)))
rm(reference)

peak_mb <- function(f) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  f()
  sum(gc()[, 6]) - before
}
peaks <- c(gmm = peak_mb(gmm_chunks), raw = peak_mb(raw_chunks),
           r = peak_mb(vectorised_r))

timings <- bench::mark(
  `C_gmm_ipw_if_chunk (16 chunks x 9 links)` = gmm_chunks(),
  `C_vask_ipw_raw_if_chunk (16 chunks x 9 links)` = raw_chunks(),
  `vectorised R (1e6 x 9 at once)` = vectorised_r(),
  check = FALSE, min_iterations = 2, filter_gc = FALSE
)
cells <- n * L
table <- data.frame(
  operation = as.character(timings$expression),
  median = format(timings$median),
  cells_per_second = sprintf("%.3g", cells / as.numeric(timings$median)),
  mem_alloc = format(timings$mem_alloc),
  peak_mb = sprintf("%.0f", peaks)
)
print(table, row.names = FALSE)
cat(sprintf("vectorised R / C_gmm_ipw_if_chunk median time: %.2f, peak memory: %.2f\n",
            as.numeric(timings$median[3]) / as.numeric(timings$median[1]),
            peaks[["r"]] / peaks[["gmm"]]))
cat(sprintf("vectorised R / C_vask_ipw_raw_if_chunk median time: %.2f, peak memory: %.2f\n",
            as.numeric(timings$median[3]) / as.numeric(timings$median[2]),
            peaks[["r"]] / peaks[["raw"]]))

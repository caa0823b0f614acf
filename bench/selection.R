# Cost of the selection-model kernels on a panel of 1e6 state rows (one per
# unit, three cohorts, three dates, attrition depending on a covariate):
# the block selection fit (three pair-cell intercepts and a shared slope)
# beside glm.fit on the same design, and the influence chunks (upstream
# coordinates, then the effect's treatment IF with selection blocks) beside
# the same formulas written as vectorised R. Rows per second and memory.
#
# Run from the package root with vask installed, for example
#   Rscript bench/selection.R
library(bench)

set.seed(1)
n <- 1e6L
cohort <- rep(1:3, length.out = n)
x1 <- rnorm(n)
seen <- matrix(runif(3 * n), n) < plogis(outer(0.8 + 0.9 * x1, c(1, 0.5, 0.2), "+"))
a_of_unit <- ifelse(rowSums(seen) >= 2, cumsum(rowSums(seen) >= 2), 0L)
outcome <- outer(x1, 1:3) + 1.5 * outer(cohort == 1, 1:3 >= 2) + matrix(rnorm(3 * n), n)
obs <- which(seen & a_of_unit > 0, arr.ind = TRUE)
obs <- obs[order(obs[, 2], a_of_unit[obs[, 1]]), , drop = FALSE]
counts <- tabulate(obs[, 2], 3L)
w <- runif(n, 0.5, 2)
mass <- tapply(w, cohort, sum)
state <- list(a_index = as.integer(a_of_unit), cohort_index = cohort,
              cohort_order = order(cohort),
              cohort_start = as.integer(cumsum(c(1, tabulate(cohort)))[1:3]),
              cohort_end = as.integer(cumsum(tabulate(cohort))), U = rep(TRUE, n),
              rho = rep(1, n), w = w, Z = cbind(1, x1), N = n, n_A = max(a_of_unit),
              a = as.vector(tapply(w * (a_of_unit > 0), cohort, sum) / mass),
              mass_U = as.vector(mass) / n)
env <- new.env()
env$panel_owner <- list(
  postings = list(date_start = as.integer(cumsum(c(1L, counts))[1:3]),
                  date_end = as.integer(cumsum(counts)), date_count = counts,
                  post_a_index = as.integer(a_of_unit[obs[, 1]]),
                  post_obs_index = seq_len(nrow(obs))),
  observations = list(y = outcome[obs]))
panel <- list(state = state, panel_ref = env)
Z_a <- cbind(1, x1[a_of_unit > 0])
pair <- list(s_calendar_index = 1L, t_calendar_index = 3L)
cells <- lapply(1:3, function(c) list(cohort = c, pair = pair, block_id = 1L, local_b = c))
block_arg <- list(has_intercept = TRUE, slope_cols = 2L)

# ---- block fit beside glm.fit -------------------------------------------
present <- as.double(a_of_unit > 0 & seen[, 1] & seen[, 3])
X <- cbind(outer(cohort, 1:3, "==") + 0, x1)
native_fit <- function() .Call(vask:::C_vask_sel_fit_block, panel, cells, 1:3,
                               block_arg, NULL, c(1, 0, 1e-10, 25))
r_fit <- function() suppressWarnings(glm.fit(X, present, weights = w, family = binomial(),
                                             control = glm.control(epsilon = 1e-10)))
fit <- native_fit()
stopifnot(isTRUE(all.equal(c(fit[[1]], fit[[2]]), unname(r_fit()$coefficients),
                           tolerance = 1e-7)))

# ---- the records the influence chunks read --------------------------------
spec <- list(selection_model = "pair_logit", design_spec = list(d = 1L, slope_cols = 2L),
             cells = cells, block_specs = list(list()),
             pair_cohorts = lapply(1:3, function(c) list(cohort = c, pair_cell_id = c)),
             blocks = list(list(branch = "common_slope", has_intercept = TRUE,
                                alpha = fit[[1]], beta = fit[[2]], cell_ids = 1:3,
                                m_b = fit[[3]], z_bar = fit[[4]],
                                slope_fit = list(R = fit[[5]], pivot = 1L))))
up_map <- list(n_a = 3L, cohorts_a = 1:3, theta_coords = list(4:7), D = 7L)
trt_spec <- list(pair = pair, cohorts = c(1L, 3L), selection_ids = c(1L, 3L),
                 n_observers = sum(present * (cohort != 2)))
tf <- .Call(vask:::C_vask_sel_trt_fit, 2L, panel, trt_spec, spec, NULL, NULL, NULL,
            list(Z_a = Z_a), c(1e-10, 25))
ups <- c(1L, 4:7, 3L, 4:7)
bundle <- list(selection_backend = spec, up_map = up_map, treatment_specs = list(trt_spec),
               treatments = list(list(coefficients = tf[[1]], H_chol = tf[[2]],
                                      cross = tf[[4]], upstream_ids = ups, means = tf[[7]],
                                      partials = list(upstream = tf[[5]], beta = tf[[6]]))),
               links = list(list(model = 1L)))
chunks <- split(seq_len(n), ceiling(seq_len(n) / 1e5))
native_upstream <- function() do.call(rbind, lapply(chunks, function(rows)
  .Call(vask:::C_vask_sel_upstream_chunk, spec, up_map, panel, NULL, rows, 1:7, NULL)[[1]]))
native_effect <- function() unlist(use.names = FALSE, lapply(chunks, function(rows)
  .Call(vask:::C_vask_sel_if_chunk, 2L, bundle, panel, Z_a, NULL, rows, 1L,
        list(uids = 1:7, tids = 1L), NULL)[[1]][, 1]))

# ---- the same influence formulas as vectorised R --------------------------
r_upstream <- function() {
  eta <- fit[[1]][cohort] + fit[[2]] * x1
  E <- (present - plogis(eta)) * w
  rate <- sapply(1:3, function(j) ifelse(cohort == j, ((a_of_unit > 0) - state$a[j]) * w /
                                             state$mass_U[j], 0))
  zc <- x1 - fit[[4]][cohort, 1]
  slope <- n * E * zc / sum(fit[[5]]^2)
  icpt <- sapply(1:3, function(j) ifelse(cohort == j, E / fit[[3]][j], 0) - slope * fit[[4]][j, 1])
  cbind(rate, icpt, slope)
}
r_effect <- function(up = r_upstream()) {
  keep <- present == 1 & cohort != 2
  D <- as.double(cohort == 1)
  q <- plogis(fit[[1]][cohort] + fit[[2]] * x1)
  m <- state$a[cohort] * w / (pmax(q, 1e-6) * state$rho)
  Xt <- matrix(0, n, 2); Xt[keep, ] <- Z_a[a_of_unit[keep], ]
  eta <- drop(Xt %*% tf[[1]]); p <- plogis(eta); odds <- exp(eta)
  dy <- outcome[, 3] - outcome[, 1]
  direct <- ifelse(keep, D * m * (dy - tf[[7]][1]) / tf[[7]][3] -
                     (1 - D) * m * odds * (dy - tf[[7]][2]) / tf[[7]][4], 0)
  Up <- up[, ups]
  score <- ifelse(keep, (D - p) * m, 0) * Xt + Up %*% t(tf[[4]])
  V <- t(backsolve(tf[[2]], forwardsolve(t(tf[[2]]), t(score))))
  direct + drop(Up %*% (tf[[5]][1, ] - tf[[5]][2, ])) + drop(V %*% (tf[[6]][1, ] - tf[[6]][2, ]))
}
stopifnot(isTRUE(all.equal(native_upstream(), r_upstream(), check.attributes = FALSE,
                           tolerance = 1e-8)),
          isTRUE(all.equal(native_effect(), r_effect(), tolerance = 1e-8)))

timings <- bench::mark(
  `C_vask_sel_fit_block (1e6 rows, 3 cells + 1 slope)` = native_fit(),
  `glm.fit (same design)` = r_fit(),
  `C_vask_sel_upstream_chunk (10 chunks of 1e5, 7 coords)` = native_upstream(),
  `vectorised R upstream IF` = r_upstream(),
  `C_vask_sel_if_chunk mode 2 (10 chunks of 1e5)` = native_effect(),
  `vectorised R effect IF (upstream included)` = r_effect(),
  check = FALSE, min_iterations = 2, max_iterations = 3, filter_gc = FALSE
)
table <- data.frame(
  operation = as.character(timings$expression),
  median = format(timings$median),
  rows_per_second = format(n / as.numeric(timings$median), digits = 3, big.mark = ","),
  mem_alloc = format(timings$mem_alloc)
)
print(table, row.names = FALSE)
ratio <- function(r, c) as.numeric(timings$median[r]) / as.numeric(timings$median[c])
cat(sprintf("R / native median time: block fit %.2f, upstream IF %.2f, effect IF %.2f\n",
            ratio(2, 1), ratio(4, 3), ratio(6, 5)))

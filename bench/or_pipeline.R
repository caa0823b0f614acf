# One group-time cell of the outcome-regression (OR) estimator end to end,
# intercept-only, on a panel of n units and 2 dates laid out as in
# demo/or_estimate.R (frame rows in random order, outcomes stored in a
# shuffled order behind post_obs_index), by two paths:
#
#   native  the kernel pipeline of the demonstration with an intercept-only
#           design (as tests/testthat/helper-cp08-or.R runs it): support
#           chunks (the weighted sums of each cohort, chunk by chunk, checked
#           against fit pass 1), fit pass 1, the intercept solve, fit pass 2,
#           the OR influence chunks and the two unit-batch passes for the
#           mean and scatter of the influence function, `chunk` frame rows
#           per call;
#   plain   the same estimate in plain R: the outcome differences gathered
#           through the slot rule, `lm` of the difference on an intercept
#           among the controls, and the influence function of the OR
#           difference-in-differences estimate (with the estimation effect of
#           the intercept), as demo/or_estimate.R writes it.
#
# Each path runs in its own Rscript process on arrays another process wrote
# to disk, so that the peak memory of a process (VmHWM of /proc/self/status,
# read at its end; beside it the maximum of R's heap from gc()) is that of
# one path. The script checks that both paths give the same estimate and
# standard error and prints the ratios: time plain / native, and peak
# memory of each path over the size of the input arrays it reads. Stage
# times are processor times (user + system) of the worker, which other
# processes on a shared machine disturb less than elapsed times; each path's
# first stage also pays for the first touches of the freshly read inputs.
#
#   Rscript bench/or_pipeline.R                 (1e6 and 1e7 units)
#   Rscript bench/or_pipeline.R 1e6 3e6         (other sizes)
#
# 1e7 units take about 1 GB of disk in tempdir() and a few GB of memory in
# the process that lays out the panel.

chunk <- 65536L
s <- 1L
t <- 2L
# cohort 1 is treated from date 2, cohort 2 never
treated <- 1L
control <- 2L

array_names <- c("y", "date_start", "post_a_index", "post_obs_index",
                 "a_index", "cohort_index", "w", "cohort_order", "Z_a")
# The arrays each path reads.
path_arrays <- list(
  native = array_names,
  plain = c("y", "date_start", "post_obs_index", "a_index", "cohort_index", "w")
)

# ---- worker: lays out the panel and writes each array to `dir` -----------
make_panel <- function(n_units, dir) {
  set.seed(42)
  n_dates <- 2L
  first_treat <- rep(c(2L, 0L), length.out = n_units)
  outcome <- outer(rnorm(n_units), 0.4 * seq_len(n_dates), "+") +
    2 * outer(first_treat, seq_len(n_dates), function(g, d) g > 0 & d >= g) +
    matrix(rnorm(n_units * n_dates, sd = 0.8), n_units)
  obs_order <- sample(n_units * n_dates)
  panel <- list(
    y = as.vector(outcome)[obs_order],
    date_start = as.integer((seq_len(n_dates) - 1L) * n_units + 1L),
    post_a_index = rep(seq_len(n_units), n_dates),
    post_obs_index = order(obs_order)
  )
  rm(outcome, obs_order)
  a_index <- sample(n_units)
  panel$a_index <- a_index
  panel$cohort_index <- match(first_treat[a_index], c(2L, 0L))
  panel$w <- runif(n_units, 0.5, 2)
  panel$cohort_order <- order(panel$cohort_index)
  panel$Z_a <- rep(1, n_units)  # the design: its intercept column only
  for (name in array_names) {
    x <- panel[[name]]
    stopifnot(is.integer(x) || is.double(x))
    con <- file(file.path(dir, name), "wb")
    writeBin(length(x), con)
    writeBin(x, con)
    close(con)
  }
  writeLines(vapply(panel[array_names], typeof, ""), file.path(dir, "types"))
}

read_arrays <- function(dir, names) {
  types <- setNames(readLines(file.path(dir, "types")), array_names)
  arrays <- lapply(names, function(name) {
    con <- file(file.path(dir, name), "rb")
    on.exit(close(con))
    n <- readBin(con, "integer")
    x <- readBin(con, types[[name]], n)
    if (name == "Z_a") dim(x) <- c(n, 1L)
    x
  })
  setNames(arrays, names)
}

memory_status <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

# Evaluates an expression and records the processor time it took (user +
# system, less disturbed by other processes than elapsed time) in `stage`
# of the environment `env`.
stage_timer <- function(env) {
  function(name, expr) {
    cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
    started <- cpu()
    value <- expr
    env$stage[[name]] <- cpu() - started
    value
  }
}

# ---- worker: the native pipeline --------------------------------------------
native_path <- function(p) {
  stage <- numeric(0)
  timed <- stage_timer(environment())
  # cohort_order lists the frame rows cohort by cohort
  last <- cumsum(tabulate(p$cohort_index, 2L))
  first <- c(1L, last[-2] + 1L)
  tr <- c(first[treated], last[treated])
  ct <- c(first[control], last[control])
  arrays <- unname(p[c("y", "date_start", "post_a_index", "post_obs_index")])
  call <- function(routine, ...) do.call(.Call, c(list(routine), arrays, list(...)))

  # support chunks: weighted sums of each cohort's differences, chunk by chunk
  chunk_sums <- function(range) {
    total <- c(0, 0, 0)
    for (start in seq(range[1], range[2], by = chunk)) {
      out <- call(vask:::C_gmm_cp08_support_chunk, p$cohort_order, p$a_index,
                  p$w, p$Z_a, c(start, min(start + chunk - 1L, range[2]), 1L),
                  c(s, t), FALSE, NULL)
      stopifnot(identical(out$status, integer(4)))
      total <- total + out$sums
    }
    total
  }
  chunked <- timed("support chunks", cbind(chunk_sums(tr), chunk_sums(ct)))

  pass1 <- timed("fit pass 1", call(
    vask:::C_gmm_cp08_fit_pass1, p$cohort_order, p$a_index, p$w, p$Z_a,
    matrix(as.integer(c(tr, s, t, ct, s, t)), 4), integer(0), c(0, 0),
    c(1L, chunk, ct), FALSE, NULL, NULL))
  stopifnot(identical(pass1$status, integer(4)),
            isTRUE(all.equal(chunked, pass1$sums)))
  weight_t <- pass1$sums[2, 1]
  weight_c <- pass1$sums[2, 2]
  alpha <- pass1$sums[3, 2] / weight_c
  effect <- pass1$sums[3, 1] / weight_t - alpha

  pass2 <- timed("fit pass 2", call(
    vask:::C_gmm_cp08_fit_pass2, p$cohort_order, p$a_index, p$w, p$Z_a,
    matrix(c(s, t), 2), matrix(c(0, 0, alpha, 0), 4), integer(0), numeric(0),
    numeric(0), c(ct, chunk), NULL))
  stopifnot(identical(pass2$status, integer(4)))

  # OR influence chunks over the cell's frame rows (treated, then controls),
  # `chunk` rows per call; cell unit k sits at cohort_order position
  # position(k)
  n_t <- tr[2] - tr[1] + 1L
  n <- n_t + ct[2] - ct[1] + 1L
  position <- function(k) ifelse(k <= n_t, tr[1] + k - 1L, ct[1] + (k - n_t) - 1L)
  phi <- timed("OR IF chunks", lapply(seq(1L, n, by = chunk), function(at) {
    rows <- p$cohort_order[position(at:min(at + chunk - 1L, n))]
    out <- call(vask:::C_gmm_cp08_or_if_chunk, rows, p$cohort_index,
                p$a_index, p$w, c(s, t),
                matrix(as.integer(c(treated, 1L, 2L, control, 1L, 2L)), 3),
                matrix(c(0, 1, 1, 0, 1, 1), 3), 2L,
                matrix(c(alpha, weight_c / n, 0), 3), matrix(1L, 2, 1),
                matrix(c(effect, weight_t / n, 0), 3), list(NULL, "att"), NULL)
    stopifnot(identical(out$status, integer(4)))
    out$phi
  }))

  # mean and centred scatter of the influence rows: the two unit-batch passes
  moments <- timed("unit batch", {
    unit_batch <- vask:::C_gmm_if_unit_batch
    counts <- c(0, n, 0, 0); ws <- 0; rs <- 0
    for (psi in phi) {
      B <- nrow(psi)
      out <- .Call(unit_batch, 1L, psi, rep(1, B), logical(B), counts, ws, rs,
                   NULL, NULL, 1e9)
      counts <- out$counts; ws <- out$weighted_sum; rs <- out$raw_sum
    }
    if_mean <- unname(ws / counts[4])
    counts[1] <- 0; S <- matrix(0, 1, 1)
    for (psi in phi) {
      B <- nrow(psi)
      out <- .Call(unit_batch, 2L, psi, rep(1, B), logical(B), counts, NULL,
                   NULL, if_mean, S, 1e9)
      counts <- out$counts; S <- out$S
    }
    list(mean = if_mean, S = S)
  })
  list(estimate = effect, se = sqrt(moments$S[1, 1]) / n, n = n, stages = stage)
}

# ---- worker: the same cell in plain R ---------------------------------------
plain_path <- function(p) {
  stage <- numeric(0)
  timed <- stage_timer(environment())
  cell <- timed("outcome differences", {
    keep <- p$cohort_index == treated | p$cohort_index == control
    a <- p$a_index[keep]
    list(dy = p$y[p$post_obs_index[p$date_start[t] + a - 1L]] -
           p$y[p$post_obs_index[p$date_start[s] + a - 1L]],
         D = as.numeric(p$cohort_index[keep] == treated), w = p$w[keep])
  })
  dy <- cell$dy; D <- cell$D; ww <- cell$w
  rm(cell)
  n <- length(dy)
  ols <- timed("lm", lm(dy ~ 1, weights = ww, subset = D == 0))
  result <- timed("influence function", {
    m <- unname(coef(ols))[1]
    w1 <- ww * D
    att <- mean(w1 * (dy - m)) / mean(w1)
    Xi <- matrix(1, n, 1)
    ols_if <- (ww * (1 - D) * (dy - m) * Xi) %*%
      solve(crossprod(Xi, ww * (1 - D) * Xi) / n)
    psi <- (w1 * (dy - m - att) - ols_if %*% colMeans(w1 * Xi)) / mean(w1)
    list(estimate = att, se = sqrt(sum(psi^2)) / n)
  })
  c(result, list(n = n, stages = stage))
}

run_worker <- function(path, dir) {
  suppressPackageStartupMessages(if (path == "native") library(vask) else library(stats))
  base_rss <- memory_status("VmRSS")
  p <- read_arrays(dir, path_arrays[[path]])
  input_bytes <- sum(vapply(p, function(x) as.numeric(object.size(x)), 0))
  invisible(gc(reset = TRUE))
  started <- proc.time()
  result <- if (path == "native") native_path(p) else plain_path(p)
  used <- proc.time() - started
  heap <- gc()
  result$elapsed <- used[["elapsed"]]
  result$cpu <- used[["user.self"]] + used[["sys.self"]]
  result$input_bytes <- input_bytes
  result$hwm <- memory_status("VmHWM")
  result$base_rss <- base_rss
  # maximum of the R heap since the reset: cons cells and vector cells, in MB
  result$heap_max <- sum(heap[, ncol(heap)]) * 2^20
  dput(result)
}

# ---- driver -------------------------------------------------------------------
rscript <- file.path(R.home("bin"), "Rscript")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
args <- commandArgs(TRUE)
if (length(args) >= 1 && args[1] %in% c("make", "native", "plain")) {
  if (args[1] == "make") make_panel(as.integer(as.numeric(args[2])), args[3])
  else run_worker(args[1], args[2])
  quit(save = "no")
}

sizes <- if (length(args)) as.numeric(args) else c(1e6, 1e7)
mb <- function(bytes) sprintf("%.0f MB", bytes / 2^20)
rows <- list()
for (n_units in sizes) {
  dir <- tempfile("or_pipeline_")
  dir.create(dir)
  stopifnot(system2(rscript, c(script, "make", format(n_units, scientific = FALSE), dir)) == 0)
  results <- lapply(c(native = "native", plain = "plain"), function(path) {
    out <- system2(rscript, c(script, path, dir), stdout = TRUE)
    eval(parse(text = out))
  })
  unlink(dir, recursive = TRUE)
  native <- results$native
  plain <- results$plain
  stopifnot(native$n == plain$n,
            isTRUE(all.equal(native$estimate, plain$estimate, tolerance = 1e-10)),
            isTRUE(all.equal(native$se, plain$se, tolerance = 1e-10)))
  cat(sprintf("\n%s units, 2 dates, %s cell units: estimate %.12g (native) %.12g (plain R), se %.12g (native) %.12g (plain R)\n",
              format(n_units, big.mark = ",", scientific = FALSE), format(native$n, big.mark = ","),
              native$estimate, plain$estimate, native$se, plain$se))
  for (path in names(results)) {
    r <- results[[path]]
    cat(sprintf("  %-6s stages (processor time): %s\n", path,
                paste(sprintf("%s %.2fs", names(r$stages), r$stages), collapse = ", ")))
  }
  rows[[length(rows) + 1]] <- do.call(rbind, lapply(names(results), function(path) {
    r <- results[[path]]
    data.frame(units = format(n_units, big.mark = ",", scientific = FALSE), path = path,
               elapsed = sprintf("%.2fs", r$elapsed), cpu = sprintf("%.2fs", r$cpu),
               input_arrays = mb(r$input_bytes), peak_rss = mb(r$hwm),
               rss_before_inputs = mb(r$base_rss), r_heap_max = mb(r$heap_max),
               peak_over_inputs = sprintf("%.2f", r$hwm / r$input_bytes),
               growth_over_inputs = sprintf("%.2f", (r$hwm - r$base_rss) / r$input_bytes),
               speedup = if (path == "native") sprintf("%.1fx", plain$elapsed / native$elapsed) else "")
  }))
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("\npeak_over_inputs: peak resident memory of the process over the input arrays it reads;",
    "growth_over_inputs: the same, less what the process held before reading them",
    "(R itself and the loaded packages); speedup: plain R elapsed over native elapsed.\n")

# Fixtures and reference computations for the influence-aggregation tests.

unit_batch <- function(pass, psi, w, flags = rep(FALSE, nrow(psi)), counts,
                       weighted_sum = NULL, raw_sum = NULL, psi_mean = NULL,
                       S = NULL, budget = 1e7) {
  .Call(vask:::C_gmm_if_unit_batch, pass, psi, w, flags, counts, weighted_sum,
        raw_sum, psi_mean, S, budget)
}

weighted_batch <- function(mode, a2 = NULL, a3 = NULL, a4 = NULL, a5 = NULL,
                           a6 = NULL, a7 = NULL, a8 = NULL, a9 = NULL) {
  .Call(vask:::C_vask_if_unit_batch_weighted, mode, a2, a3, a4, a5, a6, a7,
        a8, a9)
}

# An IF matrix of n units and J named links, with weights that include zeros.
if_fixture <- function(n = 23L, J = 4L, seed = 11L) {
  set.seed(seed)
  psi <- matrix(rnorm(n * J, sd = 3), n, J,
                dimnames = list(NULL, paste0("link", seq_len(J))))
  w <- round(runif(n, 0, 2), 2)
  w[c(2L, 9L)[c(2L, 9L) <= n]] <- 0
  list(psi = psi, w = w)
}

# Row indices of consecutive batches with the given sizes.
batch_rows <- function(sizes) {
  ends <- cumsum(sizes)
  Map(seq.int, ends - sizes + 1L, ends)
}

# The two passes of a run driven as the R layer drives them: pass 1 over every
# batch from zero sums, the mean from the sums, pass 2 over the same batches.
# `style` "gmm" uses the validated routine, "vask" the weighted twin.
two_pass_run <- function(psi, w, sizes, style = "gmm", no = nrow(psi)) {
  J <- ncol(psi)
  batches <- batch_rows(sizes)
  counts <- c(0, no, 0, 0)
  ws <- rs <- numeric(J)
  trail1 <- list()
  for (rows in batches) {
    b <- psi[rows, , drop = FALSE]
    r <- if (style == "gmm") {
      unit_batch(1L, b, w[rows], counts = counts, weighted_sum = ws,
                 raw_sum = rs)
    } else {
      weighted_batch(1L, b, w[rows], rep(FALSE, length(rows)), counts, ws, rs)
    }
    counts <- r$counts
    ws <- r$weighted_sum
    rs <- r$raw_sum
    trail1[[length(trail1) + 1L]] <- counts
  }
  mean <- ws / counts[4]
  counts2 <- c(0, counts[2:4])
  S <- matrix(0, J, J)
  trail2 <- list()
  for (rows in batches) {
    b <- psi[rows, , drop = FALSE]
    r <- if (style == "gmm") {
      unit_batch(2L, b, w[rows], counts = counts2, psi_mean = mean, S = S)
    } else {
      weighted_batch(2L, b, w[rows], rep(FALSE, length(rows)), counts2,
                     NULL, NULL, mean, S)
    }
    counts2 <- r$counts
    S <- r$S
    trail2[[length(trail2) + 1L]] <- counts2
  }
  list(weighted_sum = ws, raw_sum = rs, mean = mean, S = S,
       counts1 = trail1, counts2 = trail2)
}

# Weighted column sums and weighted scatter about the weighted mean, in R.
reference_moments <- function(psi, w) {
  weighted_sum <- colSums(psi * w)
  mean <- weighted_sum / sum(w)
  d <- sweep(psi, 2L, mean)
  list(weighted_sum = weighted_sum, raw_sum = colSums(psi), mean = mean,
       S = crossprod(d, d * w))
}

# Per-unit accumulation of chunk rows as the multiplier accumulator does it.
reference_unit_sums <- function(acc, counts, rows, row_map, unit_map) {
  for (i in seq_len(nrow(rows))) {
    p <- row_map[i]
    if (is.na(p) || p < 1L || p > length(unit_map)) next
    u <- unit_map[p]
    if (is.na(u) || u < 1L || u > nrow(acc)) next
    counts[u] <- counts[u] + 1L
    acc[u, ] <- acc[u, ] + rows[i, ]
  }
  list(acc = acc, counts = counts)
}

# Column means formed chunk by chunk: each chunk summed in extended precision
# (R's sum()), divided by n, the quotients added in chunk order.
reference_chunked_means <- function(psi, g) {
  n <- nrow(psi)
  starts <- seq.int(1L, n, by = g)
  apply(psi, 2L, function(col) {
    quotients <- vapply(starts, function(s) {
      sum(col[s:min(s + g - 1L, n)]) / n
    }, 0)
    Reduce(`+`, quotients)
  })
}

# ---- routines that write into their arguments --------------------------------

# The in-place routines write only into a vector that one binding holds. A
# wrapper's argument is a promise that holds the value a second time, so
# these wrappers evaluate the call in the caller's frame, with the caller's
# own bindings, as the R layer does.
set_rows <- function(target, spec, source) {
  eval.parent(substitute(
    .Call(vask:::C_vask_matrix_set_rows, target, spec, source)))
}
multiplier_acc <- function(acc, counts, rows, row_map, unit_map) {
  eval.parent(substitute(
    .Call(vask:::C_vask_ia_multiplier_acc_if, acc, counts, rows, row_map,
          unit_map)))
}

# A copy of `x` that shares nothing with it. Environments, and values that
# carry one (closures, formulas), are kept as they are: identical() compares
# environments by identity, and no routine writes into them.
private_copy <- function(x) {
  if (is.environment(x) || is.function(x) || inherits(x, "formula")) return(x)
  unserialize(serialize(x, NULL))
}

# Calls `routine` with each argument held by one binding of its own (so an
# in-place routine may write into it) and returns the answer, or the error,
# with the arguments as they are after the call and as they were before.
# With `alias = c(i, j)`, argument i is argument j's object itself, passed
# through the same binding.
call_with_own_bindings <- function(routine, args, alias = NULL) {
  frame <- new.env()
  names <- paste0("arg", seq_along(args))
  for (i in seq_along(args)) assign(names[i], private_copy(args[[i]]), frame)
  passed <- names
  if (!is.null(alias)) passed[alias[1]] <- names[alias[2]]
  before <- lapply(passed, function(n) private_copy(get(n, frame)))
  call <- as.call(c(list(quote(.Call), routine), lapply(passed, as.name)))
  answer <- tryCatch(list(value = eval(call, frame)),
                     error = function(e) list(error = e))
  c(answer, list(before = before, after = unname(mget(passed, frame))))
}

# Every argument passed in turn as the object of every other argument: the
# same checks as hostile_sweep_unchanged, for calls whose arguments overlap.
alias_sweep_unchanged <- function(routine, make_args, writes = integer(0)) {
  bad <- character(0)
  n_args <- length(make_args())
  for (i in seq_len(n_args)) {
    for (j in setdiff(seq_len(n_args), i)) {
      r <- call_with_own_bindings(routine, make_args(), alias = c(i, j))
      bad <- c(bad, unexpected_changes(r, sprintf("argument %d <- argument %d", i, j),
                                       writes))
    }
  }
  bad
}

# What was wrong with one call_with_own_bindings() record: it raised, or it
# changed an argument it may not change (any, unless it answered TRUE; then
# any but those at `writes`).
unexpected_changes <- function(r, label, writes) {
  if (!is.null(r$error)) return(paste(label, "raised:", conditionMessage(r$error)))
  n_args <- length(r$before)
  kept <- if (isTRUE(r$value)) setdiff(seq_len(n_args), writes) else seq_len(n_args)
  changed <- kept[!vapply(kept, function(i) identical(r$after[[i]], r$before[[i]]), TRUE)]
  sprintf("%s changed argument %d", rep(label, length(changed)), changed)
}

# Every argument replaced in turn by every hostile value: a call that does not
# write (an answer other than TRUE) leaves every argument identical to what it
# was; a call that answers TRUE may change only the arguments at `writes`.
# Returns the labels of the calls that raised or changed an argument.
hostile_sweep_unchanged <- function(routine, make_args, writes = integer(0)) {
  bad <- character(0)
  n_args <- length(make_args())
  for (position in seq_len(n_args)) {
    for (name in names(hostile_pool())) {
      args <- make_args()
      args[position] <- list(hostile_pool()[[name]])
      r <- call_with_own_bindings(routine, args)
      bad <- c(bad, unexpected_changes(r, sprintf("argument %d <- %s", position, name),
                                       writes))
    }
  }
  bad
}

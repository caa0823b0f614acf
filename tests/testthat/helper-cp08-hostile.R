# Hostile-argument sweeps for the cp08 kernels: valid calls on the fixture
# panel whose arguments are replaced, one at a time, by values of the wrong
# type, length or range, or whose index arrays are corrupted element by
# element. Every such call must either return or raise a classed refusal.

hostile_values <- function() {
  list(
    NULL = NULL, empty_list = list(), env = new.env(), string = "a",
    logical_na = NA, integer_na = NA_integer_, nan = NaN, inf = Inf,
    minus_one = -1L, zero = 0L, int_max = .Machine$integer.max,
    two_31 = 2^31, huge = 1e308, numeric0 = numeric(0), integer0 = integer(0),
    altrep = 1:3, factor = factor(c("a", "b")),
    data_frame = data.frame(a = 1:2)
  )
}

# Values written into single elements of an index array.
hostile_indices <- function(n) {
  list(NA_integer_, 0L, -1L, .Machine$integer.max, -.Machine$integer.max,
       as.integer(n) + 1L, .Machine$integer.max - 1L)
}

# "returned" or "refused"; anything else (a plain R error) fails the caller.
hostile_outcome <- function(routine, args) {
  tryCatch({
    cp08_call(routine, args)
    "returned"
  }, vask_gmm_refusal = function(c) "refused",
  error = function(c) paste("unclassed error:", conditionMessage(c)))
}

# Replaces each argument in turn by each hostile value; returns the cases
# whose outcome was neither a return nor a classed refusal.
hostile_argument_sweep <- function(routine, args, skip = character(0)) {
  bad <- character(0)
  pool <- hostile_values()
  for (name in setdiff(names(args), skip)) {
    for (label in names(pool)) {
      call_args <- args
      call_args[name] <- list(pool[[label]])
      outcome <- hostile_outcome(routine, call_args)
      if (!outcome %in% c("returned", "refused"))
        bad <- c(bad, paste(routine, name, label, outcome))
    }
  }
  bad
}

# Overwrites the first, a middle and the last element of each named integer
# (or double, for `doubles`) argument with hostile entries.
hostile_element_sweep <- function(routine, args, integers, doubles = character(0)) {
  bad <- character(0)
  for (name in c(integers, doubles)) {
    x <- args[[name]]
    n <- length(x)
    values <- if (name %in% doubles) list(NA_real_, NaN, Inf, -Inf, 1e308, -1e308)
              else hostile_indices(n)
    for (at in unique(c(1L, (n + 1L) %/% 2L, n))) {
      for (v in values) {
        call_args <- args
        call_args[[name]][at] <- v
        outcome <- hostile_outcome(routine, call_args)
        if (!outcome %in% c("returned", "refused"))
          bad <- c(bad, paste(routine, name, at, format(v), outcome))
      }
    }
  }
  bad
}

# One valid call of each cp08 routine on the fixture panel, as named
# argument lists in the routines' argument order.
hostile_valid_calls <- function(p = cp08_fixture()) {
  arrays <- p[c("y", "date_start", "post_a_index", "post_obs_index")]
  ctrl <- c(p$cohort_first[3], p$cohort_last[3])
  sp <- cp08_sparse_layout(p)
  list(
    C_gmm_cp08_pair_rows = c(arrays, list(
      rows = c(1L, 2L, 5L, 7L), a_index = p$a_index, dates = c(2L, 4L),
      chunk = 3L, max_matrix_entries = NULL)),
    C_gmm_cp08_sparse_pair_rows = list(
      a_index = c(3L, 0L, 5L, 1L), post_a_index = sp$post_a_index,
      post_obs_index = sp$post_obs_index,
      bounds = as.integer(c(sp$bounds[, 2], sp$bounds[, 4])), read = TRUE,
      max_matrix_entries = NULL),
    C_gmm_cp08_support_chunk = c(arrays, list(
      cohort_order = p$cohort_order, a_index = p$a_index, w = p$w,
      Z_a = p$Z_a, ctl = c(1L, 4L, 1L), dates = c(1L, 3L),
      long_double = FALSE, max_matrix_entries = NULL)),
    C_gmm_cp08_fit_pass1 = fit1_setup(p)$args,
    C_gmm_cp08_fit_pass2 = c(arrays, list(
      cohort_order = p$cohort_order, a_index = p$a_index, w = p$w,
      Z_a = p$Z_a, blk = matrix(c(2L, 4L, 1L, 5L), 2),
      blk_par = cbind(c(0.5, 2, 0.3, 0.1), c(1, 1, -0.1, 0.2)),
      cols = 2:3, beta = c(0.2, -0.4), ystar = c(0.5, -1, 0.25, 2),
      ctl = as.integer(c(ctrl, 3L)), max_matrix_entries = NULL)),
    C_gmm_cp08_or_if_chunk = hostile_or_args(p)
  )
}

# The OR influence chunk of all 12 fixture rows: three supports, one block
# and two links; with `slope`, a two-coordinate slope descriptor; with
# `ragged`, two ragged blocks.
hostile_or_args <- function(p = cp08_fixture(), slope = FALSE, ragged = FALSE) {
  args <- c(p[c("y", "date_start", "post_a_index", "post_obs_index")],
    list(rows = 1:12), p[c("cohort_index", "a_index", "w")],
    list(dates = c(2L, 4L, 5L),
         sup = matrix(c(1L, 1L, 2L, 3L, 1L, 2L, 2L, 1L, 3L), 3),
         sup_par = matrix(c(0.1, 2, 1.5, 0.2, 3, 0.7, 0, 1, 1), 3),
         blk = 2L, blk_par = matrix(c(0.3, 4, 0.5), 3),
         lnk = matrix(c(1L, 1L, 3L, 1L), 2),
         lnk_par = matrix(c(0.2, 5, 0.3, 0.1, 2, -0.4), 3),
         dimnames = NULL, max_matrix_entries = NULL))
  if (ragged) {
    args$blk <- list(c(1L, 3L, 4L), c(2L, 3L, 2L), c(0.5, -0.25, 1.5))
    args$blk_par <- cbind(args$blk_par, c(-0.2, 3, 99))
    args$lnk[2, 2] <- 2L
  }
  if (slope) {
    X <- p$Z_a[p$a_index[p$cohort_index == 3], c(3L, 2L)]
    descriptor <- list(
      list(p$Z_a, c(2L, 3L)), c(0.4, -0.7), qr.R(qr(X)), c(2L, 1L), 2.5,
      c(2L, 1L), matrix(c(1, 0.3, 0.1, 0.2, 0.5, -0.2, 0.05, 0.3), 4),
      c(2L, 3L), matrix(c(0.3, -0.1, 0.2, 0.4), 2),
      list(matrix(c(0.8, 0.1, 0.5, if (ragged) c(0.6, -0.1, 0.2)), 3),
           matrix(c(0.2, 0.3, -0.5, 0.1), 2)))
    args$dimnames <- list(descriptor, c("att_a", "att_b"))
  }
  args
}

# `x` with its element at the recursive index `path` replaced by `value`
# (which may be NULL: the element is kept and set to NULL).
hostile_set_at <- function(x, path, value) {
  if (length(path) == 1L) {
    x[path] <- list(value)
  } else {
    x[[path[1]]] <- hostile_set_at(x[[path[1]]], path[-1], value)
  }
  x
}

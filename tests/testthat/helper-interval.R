# Reference computations for the interval tests. R's own double arithmetic
# rounds every operation to nearest and never fuses a product into a sum, so
# the error-free transformations below are exact, and an interval result can
# be checked against the real value it claims to enclose.

tiny_double <- .Machine$double.xmin * 2^-52  # 2^-1074

# ---- exact arithmetic on doubles ---------------------------------------

# a + b = s + e exactly (Knuth's TwoSum), elementwise.
two_sum <- function(a, b) {
  s <- a + b
  bb <- s - a
  list(s = s, e = (a - (s - bb)) + (b - bb))
}

# a * b = p + e exactly (Dekker's TwoProduct), elementwise; valid away from
# overflow and underflow, which the fixtures avoid.
two_prod <- function(a, b) {
  split <- function(v) {
    t <- 134217729 * v  # 2^27 + 1
    hi <- t - (t - v)
    list(hi = hi, lo = v - hi)
  }
  sa <- split(a)
  sb <- split(b)
  p <- a * b
  e <- ((sa$hi * sb$hi - p) + sa$hi * sb$lo + sa$lo * sb$hi) + sa$lo * sb$lo
  list(p = p, e = e)
}

# The doubles whose exact sum is the real value sum(x * y).
product_terms <- function(x, y) {
  tp <- two_prod(x, y)
  c(tp$p, tp$e)
}

# Sign (-1, 0, 1) of the exact real sum of a vector of doubles: repeated
# error-free cascades until the rounded sum dominates all remaining errors.
exact_sum_sign <- function(v) {
  v <- v[v != 0]
  for (pass in 1:10000) {
    n <- length(v)
    if (n == 0) return(0)
    if (n == 1) return(sign(v))
    v <- v[order(abs(v))]
    for (i in 2:n) {
      t <- two_sum(v[i], v[i - 1])
      v[i] <- t$s
      v[i - 1] <- t$e
    }
    head <- v[n]
    rest <- v[-n][v[-n] != 0]
    if (length(rest) == 0) return(sign(head))
    if (abs(head) > sum(abs(rest)) * (1 + 4 * n * .Machine$double.eps)) {
      return(sign(head))
    }
    v <- c(rest, head)
  }
  stop("exact_sum_sign did not converge")
}

# TRUE when lo <= sum(terms) <= hi holds for the exact real sum.
encloses_sum <- function(lo, hi, terms) {
  exact_sum_sign(c(terms, -lo)) >= 0 && exact_sum_sign(c(hi, -terms)) >= 0
}

# Unit in the last place of a normal double.
ulp <- function(x) 2^(floor(log2(abs(x))) - 52)

# ---- directed steps, from the bit pattern ------------------------------

# Moves the 64-bit pattern of x one unit up (+1) or down (-1).
step_bits <- function(x, by) {
  b <- as.integer(writeBin(x, raw(), size = 8, endian = "little"))
  i <- 1
  repeat {
    b[i] <- b[i] + by
    if (b[i] >= 0 && b[i] <= 255) break
    b[i] <- b[i] %% 256
    i <- i + 1
  }
  readBin(as.raw(b), "double", size = 8, endian = "little")
}

next_up <- function(x) {
  if (x == 0) return(tiny_double)
  if (x == Inf) return(Inf)
  if (x == -Inf) return(-.Machine$double.xmax)
  step_bits(x, if (x > 0) 1 else -1)
}

next_down <- function(x) -next_up(-x)

# ---- a model of the outward-rounded operations, step by step -----------
# Intervals are c(lo, hi); failures stop() with the status message.

model_overflow <- "Validated scalar arithmetic overflowed or became inconclusive."

model_checked <- function(r) {
  if (!all(is.finite(r)) || r[1] > r[2]) stop(model_overflow)
  r
}

model_mul <- function(x, y) {
  if (all(x == 0) || all(y == 0)) return(c(0, 0))
  p <- c(x[1] * y[1], x[1] * y[2], x[2] * y[1], x[2] * y[2])
  model_checked(c(next_down(min(p)), next_up(max(p))))
}

model_add <- function(a, t) {
  if (all(a == 0)) return(t)
  if (all(t == 0)) return(a)
  model_checked(c(next_down(a[1] + t[1]), next_up(a[2] + t[2])))
}

model_dot <- function(xlo, ylo, xhi = xlo, yhi = ylo) {
  acc <- c(0, 0)
  for (k in seq_along(xlo)) {
    acc <- model_add(acc, model_mul(c(xlo[k], xhi[k]), c(ylo[k], yhi[k])))
  }
  acc
}

model_norm <- function(lo, hi = lo) {
  a <- max(abs(c(lo, hi)))
  if (a == 0) return(c(0, 0))
  acc <- c(0, 0)
  for (i in seq_along(lo)) {
    mig <- if (lo[i] <= 0 && 0 <= hi[i]) 0 else min(abs(lo[i]), abs(hi[i]))
    mag <- max(abs(lo[i]), abs(hi[i]))
    q <- c(mig / a, mag / a)
    s <- model_checked(c(next_down(min(q)), next_up(max(q))))
    s[1] <- max(s[1], 0)
    sq <- model_mul(s, s)
    sq[1] <- max(sq[1], 0)
    acc <- model_add(acc, sq)
  }
  u <- max(acc[1], 0)
  v <- if (u == 0) 0 else max(next_down(sqrt(u)), 0)
  w <- if (acc[2] == 0) 0 else next_up(sqrt(acc[2]))
  model_mul(c(a, a), model_checked(c(v, w)))
}

# Entry (i, j) of the interval product [xlo, xhi] %*% [ylo, yhi].
model_product_entry <- function(xlo, xhi, ylo, yhi, i, j) {
  model_dot(xlo[i, ], ylo[, j], xhi[i, ], yhi[, j])
}

# ---- fixtures ----------------------------------------------------------

# Doubles with full 53-bit mantissas, so that products and sums round.
inexact_values <- function(n, seed) {
  set.seed(seed)
  (runif(n, -1, 1) / 3) * 2^sample(-4:4, n, replace = TRUE)
}

inexact_matrix <- function(rows, cols, seed) {
  matrix(inexact_values(rows * cols, seed), rows, cols)
}

# ---- hostile arguments (shared with the influence sweeps) -----------------

# `x` (a double, integer or logical vector with attributes) with its storage
# resized to `storage` elements and its attributes kept: R refuses to build
# such an object, but unserialize() accepts one, so a caller can hold it.
with_storage_length <- function(x, storage) {
  stopifnot(length(x) < 256L, storage < 256L)
  bytes <- serialize(x, NULL, xdr = TRUE, version = 2L)
  code <- c(logical = 10L, integer = 13L, double = 14L)[[typeof(x)]]
  width <- if (is.double(x)) 8L else 4L
  header <- as.raw(c(0L, 0L, 2L, code, 0L, 0L, 0L, length(x)))
  at <- NULL
  for (i in seq_len(length(bytes) - 7L)) {
    if (identical(bytes[i:(i + 7L)], header)) {
      at <- i
      break
    }
  }
  stopifnot(!is.null(at))
  data_from <- at + 8L
  data <- bytes[data_from + seq_len(length(x) * width) - 1L]
  data <- c(data, raw(max(0L, storage - length(x)) * width))[seq_len(storage * width)]
  unserialize(c(bytes[seq_len(at + 3L)], as.raw(c(0L, 0L, 0L, storage)), data,
                bytes[(data_from + length(x) * width):length(bytes)]))
}

# Values a careless or hostile caller may pass for any argument. Built afresh
# for every call so that routines writing in place cannot spoil the pool.
hostile_pool <- function() {
  list(
    null = NULL, empty_list = list(), environment = new.env(), string = "a",
    na = NA, na_integer = NA_integer_, nan = NaN, inf = Inf, minus_one = -1L,
    zero = 0L, integer_max = .Machine$integer.max, two_pow_31 = 2^31,
    huge = 1e308, empty_double = numeric(0), empty_integer = integer(0),
    altrep_integer = 1:3, altrep_double = as.double(1:4),
    altrep_matrix = .Internal(wrap_meta(matrix(c(1, 2, 3, 4), 2L, 2L), 0L, 0L)),
    short_storage_matrix = with_storage_length(matrix(c(1, 2, 3, 4), 2L, 2L), 3L),
    long_storage_matrix = with_storage_length(matrix(c(1, 2, 3, 4), 2L, 2L), 6L),
    short_integer_matrix = with_storage_length(matrix(1:4, 2L, 2L), 1L),
    empty_storage_matrix = with_storage_length(matrix(c(1, 2), 1L, 2L), 0L),
    zero_row_matrix = matrix(0, 0L, 2L), nan_matrix = matrix(NaN, 2L, 2L),
    factor = factor(c("a", "b")), data_frame = data.frame(a = c(1, 2)),
    closure = function() 1, symbol = quote(a), formula = y ~ x,
    pairlist = pairlist(1), raw = as.raw(1:2), complex = 1i
  )
}

# Calls `routine` with `make_args()` and, in turn, every argument replaced by
# every hostile value; returns one record per call: the argument position,
# the pool name, and the value, error or warnings the call produced.
hostile_sweep <- function(routine, make_args) {
  n_args <- length(make_args())
  records <- list()
  for (position in seq_len(n_args)) {
    for (name in names(hostile_pool())) {
      args <- make_args()
      args[position] <- list(hostile_pool()[[name]])
      warnings <- character(0)
      outcome <- tryCatch(
        withCallingHandlers(
          list(value = do.call(.Call, c(list(routine), args), quote = TRUE)),
          warning = function(w) {
            warnings <<- c(warnings, conditionMessage(w))
            invokeRestart("muffleWarning")
          }
        ),
        error = function(e) list(error = e)
      )
      records[[length(records) + 1L]] <- c(
        list(label = sprintf("argument %d <- %s", position, name)),
        outcome, list(warnings = warnings)
      )
    }
  }
  records
}

# A validated routine either returns or refuses with a vask_gmm_refusal.
expect_refusals_classed <- function(records) {
  for (r in records) {
    if (!is.null(r$error)) {
      expect(inherits(r$error, "vask_gmm_refusal"),
             sprintf("%s: unclassed error \"%s\"", r$label,
                     conditionMessage(r$error)))
    } else {
      succeed()
    }
  }
}

# A fallback routine never raises nor warns; `acceptable(value)` says which
# answers it may give.
expect_never_raises <- function(records, acceptable) {
  for (r in records) {
    expect_null(r$error, label = paste("error for", r$label))
    expect_identical(r$warnings, character(0), label = paste("warnings for", r$label))
    if (is.null(r$error)) {
      expect_true(acceptable(r$value), label = paste("answer for", r$label))
    }
  }
}

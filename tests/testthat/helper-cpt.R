# Fixtures and independent reference computations for the CPT accumulator
# and the Cramer-von Mises multiplier bootstrap: everything here is plain R,
# loops over rows, units and grid points, written from the formulas.

cpt <- function(name, ...) native(paste0("C_vask_cpt_", name), ...)

# Distinct rows in order of first appearance, compared bit for bit after
# turning -0 into +0.
ref_distinct_grid <- function(x) {
  key <- apply(x + 0, 1, function(r) paste(sprintf("%a", r), collapse = ","))
  if (ncol(x) == 0) key <- rep("", nrow(x))
  first <- which(!duplicated(key))
  map <- match(key, key[first])
  list(z = x[first, , drop = FALSE], first = first, map = map,
       mult = tabulate(map, length(first)), M = nrow(x),
       n_distinct = length(first))
}

# out[g, ] = sum of values[i, ] over active points a_i with z[a_i, ] <= z[g, ].
ref_dominance <- function(z, active, values) {
  out <- matrix(0, nrow(z), ncol(values))
  for (g in seq_len(nrow(z))) {
    for (i in seq_along(active)) {
      if (all(z[active[i], ] <= z[g, ])) out[g, ] <- out[g, ] + values[i, ]
    }
  }
  out
}

# A simulated accumulator input: U units on a lattice of q covariates (so
# units share grid points), D clusters, `blocks` row blocks of n rows each.
cpt_design <- function(U = 30, D = 4, q = 2, K = 2, C = 2, n = 40, blocks = 2,
                       levels = 4, keep_rows = 1L, seed = 1) {
  set.seed(seed)
  X <- matrix(sample(seq_len(levels) - 1, U * q, TRUE) / 2, U, q)
  grid <- ref_distinct_grid(X)
  unit_cluster <- sample.int(D, U, TRUE)
  sparse <- function(r, c) matrix(rnorm(r * c) * rbinom(r * c, 1, 0.7), r, c)
  pieces <- lapply(seq_len(blocks), function(b) list(
    units = sample.int(U, n, TRUE),
    Kw = matrix(runif(n * K), n, K), Ky = matrix(rnorm(n * K), n, K),
    Xg = sparse(n, C), Xc = sparse(n, C), P = sparse(C, K), a = rnorm(K)))
  list(U = U, D = D, q = q, K = K, C = C, X = X, grid = grid,
       G = grid$n_distinct, unit_grid = grid$map, unit_cluster = unit_cluster,
       keep_rows = keep_rows, pieces = pieces,
       params = list(1.5, runif(K, 0.5, 2), runif(K, 0.5, 2), nrow(X), 2.5))
}

cpt_dims <- function(d) as.integer(c(d$G, d$K, d$C, d$D, d$U, d$keep_rows))

cpt_add <- function(acc, d, p) {
  cpt("acc_add_piece", acc, p$units, p$Kw, p$Ky, p$Xg, p$Xc, p$P, p$a,
      d$unit_grid, d$unit_cluster)
}

cpt_finalize <- function(acc, d, params = d$params) {
  cpt("acc_finalize", acc, d$grid$z, d$grid$mult, d$unit_grid,
      d$unit_cluster, params)
}

cpt_filled <- function(d) {
  acc <- cpt("acc_init", cpt_dims(d))
  for (p in d$pieces) stopifnot(isTRUE(cpt_add(acc, d, p)))
  acc
}

# The finalized piece, from the rows themselves: loops over rows, units and
# grid points, no accumulator.
ref_piece <- function(d) {
  G <- d$G; K <- d$K; C <- d$C; D <- d$D; U <- d$U; z <- d$grid$z
  V <- d$params[[1]]; e <- d$params[[2]]; f <- d$params[[3]]
  s <- d$params[[5]]; h <- 1 / f; gk <- e / f
  below <- function(a, g) all(z[a, ] <= z[g, ])
  kappa_below <- matrix(0, G, K); xi_below <- matrix(0, G, C)
  kappa_all <- numeric(K); xi_all <- numeric(C); cross <- matrix(0, C, K)
  AggX <- matrix(0, D, C); AggK <- matrix(0, D, K); total <- numeric(K)
  unit_a <- numeric(U); unit_kappa <- matrix(0, U, K); unit_xi <- matrix(0, U, C)
  for (p in d$pieces) {
    cross <- cross + p$P
    for (i in seq_along(p$units)) {
      u <- p$units[i]; gu <- d$unit_grid[u]; l <- d$unit_cluster[u]
      for (k in seq_len(K)) {
        y <- p$Kw[i, k] * p$Ky[i, k]
        kappa_all[k] <- kappa_all[k] + y * h[k]
        for (g in seq_len(G)) if (below(gu, g))
          kappa_below[g, k] <- kappa_below[g, k] + y * h[k]
        AggK[l, k] <- AggK[l, k] + p$Kw[i, k]
        unit_a[u] <- unit_a[u] + y * p$a[k]
        unit_kappa[u, k] <- unit_kappa[u, k] + p$Kw[i, k]
        total[k] <- total[k] + p$Kw[i, k]
      }
      for (c in seq_len(C)) {
        xi_all[c] <- xi_all[c] + p$Xg[i, c]
        for (g in seq_len(G)) if (below(gu, g))
          xi_below[g, c] <- xi_below[g, c] + p$Xg[i, c]
        AggX[l, c] <- AggX[l, c] + p$Xc[i, c]
        unit_xi[u, c] <- unit_xi[u, c] + p$Xc[i, c]
      }
    }
  }
  Rmat <- kappa_below / s
  Lmat <- matrix(0, C, G)
  for (g in seq_len(G)) for (c in seq_len(C))
    Lmat[c, g] <- (xi_below[g, c] - sum(Rmat[g, ] * gk * cross[c, ])) / s
  R1 <- kappa_all / s
  key <- d$G * (d$unit_cluster - 1) + d$unit_grid
  sums <- tapply(unit_a, key, sum)
  sums <- sums[sums != 0]
  keys <- as.numeric(names(sums))
  list(J = V * as.vector(Rmat %*% e), mult = as.double(d$grid$mult),
       M = as.integer(d$params[[4]]), Rmat = Rmat, Lmat = Lmat, AggX = AggX,
       AggK = sweep(AggK, 2, gk, "*"),
       A_k = as.integer((keys - 1) %/% G + 1),
       A_d = as.integer((keys - 1) %% G + 1), A_v = as.vector(sums),
       mu1 = sum(R1 * e),
       L1 = as.vector((xi_all - cross %*% (R1 * gk)) / s), R1 = R1,
       accumulated = total / s,
       rows = if (d$keep_rows == 1L) list(
         A = unit_a, kappa = sweep(unit_kappa, 2, gk, "*"), xi = unit_xi,
         map = d$unit_grid))
}

# The bootstrap statistic of draws W (B x D) over pieces, from the cluster
# contributions F_l(g) formed point by point.
ref_cvmb <- function(W, pieces, n) {
  stat <- numeric(nrow(W))
  for (p in pieces) {
    z <- p$zd
    for (g in seq_len(nrow(z))) {
      F <- numeric(ncol(W))
      for (m in seq_along(p$A_v)) {
        if (all(z[p$A_d[m], ] <= z[g, ]))
          F[p$A_k[m]] <- F[p$A_k[m]] + p$A_v[m]
      }
      for (l in seq_len(ncol(W))) {
        F[l] <- F[l] - sum(p$AggK[l, ] * p$Rmat[g, ]) + sum(p$AggX[l, ] * p$Lmat[, g])
      }
      if (p$mult[g] != 0) {
        for (b in seq_len(nrow(W))) {
          x <- sum(W[b, ] * F)
          stat[b] <- stat[b] + (x / n)^2 * (p$mult[g] * (n / p$M))
        }
      }
    }
  }
  stat
}

# Mapped (virtual) memory of this R process, in MiB (Linux): large zeroed
# blocks are mapped at once but become resident only when written.
mapped_mib <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmSize", status, value = TRUE))) / 1024
}

# Dominance sums of `values` (G x w; rows of zeros are inactive points) over
# grid `z`, through an accumulator whose grid point g receives exactly
# values[g, ] and a finalization that scales nothing.
dominance_via_finalize <- function(z, values) {
  G <- nrow(z); w <- ncol(values)
  acc <- cpt("acc_init", as.integer(c(G, w, 0L, 1L, G, 0L)))
  empty <- matrix(0, G, 0)
  stopifnot(isTRUE(cpt("acc_add_piece", acc, seq_len(G), matrix(1, G, w),
                       values, empty, empty, matrix(0, 0, w), rep(1, w),
                       seq_len(G), rep(1L, G))))
  piece <- cpt("acc_finalize", acc, z, rep(1L, G), seq_len(G), rep(1L, G),
               list(1, rep(1, w), rep(1, w), G, 1))
  piece$Rmat
}

ref_dominance_of <- function(z, values) {
  active <- which(rowSums(values != 0) > 0)
  ref_dominance(z, active, values[active, , drop = FALSE])
}

# In-order sum (R's sum() accumulates in extended precision).
plain_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}

# The blocks the fused add forms for its m selected rows, written out from
# the layout table: Kw, Ky, a, the xi rows Xg and the cross block P.
fast_blocks <- function(layout, vectors, matrices, params) {
  b <- vectors
  m <- length(b[[1]])
  if (layout == 1L) {
    Kw <- cbind(b[[2]] * b[[1]], (1 - b[[1]]) * b[[2]] * b[[3]])
    Ky <- cbind(b[[5]], b[[5]])
    a <- c(1 / params[1], -1 / params[2])
    nz <- params[3]; nw <- params[4]; flag <- params[5]
    Z <- matrices[[1]]; W <- matrices[[2]]; T <- matrices[[3]]
  } else {
    Kw <- cbind(b[[1]]); Ky <- cbind(b[[2]])
    a <- 1 / params[1]
    nz <- params[2]; nw <- 0; flag <- params[3]
    Z <- matrices[[1]]; W <- NULL; T <- matrices[[2]]
  }
  K <- ncol(Kw)
  t <- 0; w <- 0
  for (k in seq_len(K)) {
    t <- t + Kw[, k] * Ky[, k] * a[k]
    w <- w + a[k] * Kw[, k]
  }
  cols <- list()
  for (j in seq_len(nz)) cols[[length(cols) + 1]] <- ifelse(Z[, j] == 0, 0, t * Z[, j])
  for (j in seq_len(nw)) {
    v <- a[2] * Kw[, 2] * Ky[, 2] * (W[, j] * b[[4]])
    cols[[length(cols) + 1]] <- ifelse(b[[4]] == 0 | W[, j] == 0, 0, v)
  }
  if (flag != 0) cols[[length(cols) + 1]] <- -w
  for (j in seq_len(if (is.null(T)) 0 else ncol(T)))
    cols[[length(cols) + 1]] <- ifelse(T[, j] == 0, 0, -T[, j] * w)
  Xg <- matrix(unlist(cols), m, length(cols))
  P <- matrix(0, ncol(Xg), K)
  for (j in seq_len(nz)) for (k in seq_len(K)) {
    keep <- Z[, j] != 0
    P[j, k] <- plain_sum(Kw[keep, k] * Z[keep, j])
  }
  for (j in seq_len(nw)) {
    keep <- W[, j] != 0
    P[nz + j, 2] <- plain_sum(Kw[keep, 2] * W[keep, j] * b[[4]][keep])
  }
  list(Kw = Kw, Ky = Ky, a = a, Xg = Xg, P = P)
}

# A fused-add call of `layout` on design d (its C must be nz + nw + flag +
# nt + the Xc columns' count is given by xc).
fast_call_args <- function(d, layout, m = 25L, seed = 2) {
  set.seed(seed)
  n <- 30L
  units <- sample.int(d$U, n, TRUE)
  sel <- sample.int(n, m, TRUE)
  sparse <- function(r, c) matrix(rnorm(r * c) * rbinom(r * c, 1, 0.6), r, c)
  if (layout == 1L) {
    vectors <- list(as.double(rbinom(m, 1, 0.4)), runif(m, 0.5, 2), runif(m, 0.2, 3),
                    rnorm(m) * rbinom(m, 1, 0.7), rnorm(m))
    matrices <- list(sparse(m, 2), sparse(m, 1), sparse(m, 1))
    params <- c(0.4, 0.7, 2, 1, 1)
  } else {
    vectors <- list(runif(m), rnorm(m))
    matrices <- list(sparse(m, 2), sparse(m, 2))
    params <- c(0.6, 2, 1)
  }
  # The Xc columns: a vector, a NULL and a matrix over all n rows.
  xc <- list(rnorm(n), NULL, sparse(n, d$C - 1L))
  list(acc = NULL, layout = layout, units = units, sel = sel,
       vectors = vectors, matrices = matrices, xc = xc, params = params,
       unit_grid = d$unit_grid, unit_cluster = d$unit_cluster)
}

cpt_add_fast <- function(args) do.call(.Call, c(list(vask:::C_vask_cpt_acc_add_fast), unname(args)))

# The functions of the demonstration, without running its example.
cvm_pretest_demo <- function() {
  file <- system.file("demo", "cvm_pretest.R", package = "vask")
  if (!nzchar(file)) file <- test_path("..", "..", "demo", "cvm_pretest.R")
  env <- new.env()
  env$vask_demo_quiet <- TRUE
  sys.source(file, envir = env)
  env
}

# Finalized pieces of a few designs, extended by their grids, for the
# bootstrap: D clusters shared, q covariates each.
cpt_pieces <- function(qs, D = 4L, seed = 20) {
  lapply(seq_along(qs), function(i) {
    d <- cpt_design(q = qs[i], D = D, K = 1L + i %% 2L, C = i %% 3L,
                    levels = 3L + i, seed = seed + i)
    piece <- cpt_finalize(cpt_filled(d), d)
    piece$zd <- d$grid$z
    piece
  })
}

# A copy of an argument list whose vectors share no storage with the
# originals (environments, functions and language objects are kept as the
# same objects), to tell with identical() whether a call changed anything.
snapshot_args <- function(a) {
  if (is.list(a) && !is.pairlist(a)) {
    out <- lapply(a, snapshot_args)
    attributes(out) <- attributes(a)
    out
  } else if (is.atomic(a) && !is.null(a)) {
    unserialize(serialize(a, NULL))
  } else {
    a
  }
}

# Calls `routine` with each argument replaced by each hostile value; then
# each element of the list arguments named in `members`, and each named
# element of the first list inside the arguments named in `elements` (a
# list of pieces); and writes hostile entries into the integer vectors named
# in `indices`. Returns the labels of calls that raised, warned, gave an
# answer `acceptable` refuses, or changed an argument.
cpt_hostile_sweep <- function(routine, make_args, acceptable, elements = NULL,
                              indices = character(0), members = character(0)) {
  bad <- character(0)
  run <- function(label, args) {
    before <- snapshot_args(args)
    warned <- FALSE
    outcome <- tryCatch(withCallingHandlers(
      list(value = do.call(.Call, c(list(routine), unname(args)), quote = TRUE)),
      warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }), error = function(e) list(error = conditionMessage(e)))
    if (!is.null(outcome$error)) return(paste(label, "raised:", outcome$error))
    if (warned) return(paste(label, "warned"))
    if (!acceptable(outcome$value)) return(paste(label, "answered", class(outcome$value)[1]))
    if (!identical(args, before)) return(paste(label, "changed an argument"))
    character(0)
  }
  pool <- names(hostile_pool())
  for (position in seq_along(make_args())) for (name in pool) {
    args <- make_args()
    args[position] <- list(hostile_pool()[[name]])
    bad <- c(bad, run(sprintf("argument %d <- %s", position, name), args))
  }
  for (slot in members) {
    for (e in seq_along(make_args()[[slot]])) for (name in pool) {
      args <- make_args()
      args[[slot]][e] <- list(hostile_pool()[[name]])
      bad <- c(bad, run(sprintf("%s[[%d]] <- %s", slot, e, name), args))
    }
  }
  for (slot in names(elements)) {
    for (e in elements[[slot]]) for (name in pool) {
      args <- make_args()
      args[[slot]][[1]][e] <- list(hostile_pool()[[name]])
      bad <- c(bad, run(sprintf("%s[[1]]$%s <- %s", slot, e, name), args))
    }
  }
  for (slot in indices) {
    n <- length(make_args()[[slot]])
    for (at in unique(c(1L, n))) for (v in list(NA_integer_, 0L, -1L, .Machine$integer.max, n + 1L)) {
      args <- make_args()
      args[[slot]][at] <- v
      bad <- c(bad, run(sprintf("%s[%d] <- %s", slot, at, format(v)), args))
    }
  }
  bad
}

# Fixtures shared by the reconstruction and pair-position tests.

# A bounded posting layout: each date's postings sorted by A-unit, some
# A-units missing at some dates, and frame rows naming A-units (0 for rows
# without one).
pair_panel <- function(n_units = 9L, n_dates = 4L, seed = 5L) {
  set.seed(seed)
  present <- matrix(runif(n_units * n_dates) > 0.3, n_units, n_dates)
  present[, n_dates] <- FALSE          # the last date has no postings
  a <- integer(0); starts <- integer(n_dates); ends <- integer(n_dates)
  for (d in seq_len(n_dates)) {
    units <- which(present[, d])
    starts[d] <- if (length(units)) length(a) + 1L else 0L
    a <- c(a, units)
    ends[d] <- if (length(units)) length(a) else 0L
  }
  list(
    row_units = c(sample.int(n_units), 0L, 3L),
    post_a_index = as.integer(a),
    post_obs_index = as.integer(sample.int(1000L, length(a))),
    date_start = as.integer(starts),
    date_end = as.integer(ends),
    date_count = as.integer(colSums(present)),
    present = present
  )
}

# A fresh ordinary vector (never a compact sequence), as the typed
# arguments of these routines require.
plain <- function(x) {
  if (is.integer(x)) x + 0L else if (is.double(x)) x + 0 else x
}

pair_create <- function(p, rows = seq_along(p$row_units),
                        bound = 1e6, kept = c(1, 2)) {
  native("C_gmm_pair_operation_create", plain(as.integer(rows)), p$row_units,
         p$post_a_index, p$post_obs_index, p$date_start, p$date_end,
         p$date_count, kept, bound)
}

pair_query <- function(op, rows, pair, read = TRUE, bound = 1e6,
                       action = 0L) {
  native("C_gmm_pair_operation_query", op, plain(rows), plain(as.integer(pair)), read,
         bound, action)
}

# The same answer computed directly: query positions whose A-unit has a
# posting at both dates, and those postings' observation indices.
pair_reference <- function(p, rows, s, t) {
  pos <- function(a, d) {
    if (a <= 0 || p$date_count[d] == 0) return(0L)
    block <- p$date_start[d]:p$date_end[d]
    hit <- match(a, p$post_a_index[block])
    if (is.na(hit)) 0L else block[hit]
  }
  obs <- integer(0); ps <- integer(0); pt <- integer(0)
  for (k in seq_along(rows)) {
    a <- p$row_units[rows[k]]
    qs <- pos(a, s); qt <- pos(a, t)
    if (qs > 0 && qt > 0) {
      obs <- c(obs, k)
      ps <- c(ps, p$post_obs_index[qs]); pt <- c(pt, p$post_obs_index[qt])
    }
  }
  list(obs = obs, pos_s = ps, pos_t = pt)
}

# A reconstruction view and state: three groups (p = 2, 0, 1), six cells,
# cache entries over B = 12 output positions (the last cell has none).
recon_fixture <- function(seed = 3L, intercept = TRUE) {
  set.seed(seed)
  B <- 12L
  groups_p <- c(2L, 0L, 1L)
  kept <- list(c("x1", "x2"), character(0), "x1")
  cell_group <- c(1L, 1L, 2L, 3L, 3L, 1L)
  cache <- vector("list", 6)
  for (c in 1:5) {
    p <- groups_p[cell_group[c]]
    n <- sample(2:5, 1)
    cache[[c]] <- list(rr = plain(sort(sample.int(B, n))), s_rr = rnorm(n),
                       d_rr = matrix(rnorm(n * p), n, p))
  }
  cells <- lapply(1:6, function(c) {
    g <- cell_group[c]
    md <- rnorm(groups_p[g])
    if (groups_p[g] > 0) names(md) <- kept[[g]]
    list(group_id = g, mean_d = md, mass = 1)
  })
  groups <- lapply(1:3, function(g) {
    list(p = groups_p[g], cell_ids = which(cell_group == g),
         kept_columns = kept[[g]], fit = NULL)
  })
  list(
    view = list(position = plain(1:6), cache = cache, seen = rep(FALSE, 6)),
    state = list(cells = cells, groups = groups, B = B, N = 100L,
                 intercept = intercept, cids = plain(1:6)),
    adjoint = list(tilde_lambda = rnorm(6), tilde_nu = lapply(groups_p, rnorm))
  )
}

pullback <- function(f, cells = plain(1:6), alternative = NULL, bound = 1e6,
                     adjoint = f$adjoint) {
  native("C_gmm_reconstruction_score_pullback", f$view, f$state, adjoint,
         cells, alternative, bound)
}

# The pullback computed directly, in the same order of operations.
pullback_reference <- function(f, cells, alternative = NULL,
                               adjoint = f$adjoint) {
  state <- f$state
  out <- numeric(state$B)
  compact <- identical(adjoint$kind, "compact_reconstruction_adjoint")
  for (c in cells) {
    at <- f$view$position[c]
    e <- f$view$cache[[at]]
    if (is.null(e)) next
    cell <- state$cells[[c]]
    g <- cell$group_id
    p <- state$groups[[g]]$p
    lambda <- if (!state$intercept) {
      0
    } else if (compact) {
      k <- match(c, adjoint$cell_ids)
      if (is.na(k)) 0 else adjoint$tilde_lambda[k]
    } else {
      adjoint$tilde_lambda[c]
    }
    nu <- if (compact) {
      k <- match(g, adjoint$group_ids)
      if (is.na(k)) NULL else adjoint$tilde_nu[[k]]
    } else {
      adjoint$tilde_nu[[g]]
    }
    if (is.null(nu)) nu <- numeric(p)
    h <- if (p > 0) {
      D <- if (!state$intercept) {
        e$d_rr
      } else if (!is.null(alternative)) {
        alternative[[at]]
      } else {
        sweep(e$d_rr, 2, cell$mean_d)
      }
      (drop(D %*% nu) + lambda) * e$s_rr
    } else {
      lambda * e$s_rr
    }
    for (i in seq_along(e$rr)) out[e$rr[i]] <- out[e$rr[i]] + h[i]
  }
  out
}

# Templates that match the fixture's current groups and cells.
recon_templates <- function(f) {
  state <- f$state
  lapply(state$groups, function(group) {
    list(lambda = rnorm(length(group$cell_ids)), nu = rnorm(group$p),
         group = group, cells = state$cells[group$cell_ids], N = state$N)
  })
}

zero_run <- function(f, templates, excluded = integer(0), start = 1L,
                     N = f$state$N) {
  native("C_gmm_reconstruction_zero_run", templates, f$state$groups,
         f$state$cells, plain(excluded), N, start)
}

# The R layer around a coarse operation: an owner environment with the
# callbacks, the reader machinery whose snapshot the fast path checks, and
# the owner record. Group fits are Gram matrices; the solves divide by N.
coarse_setup <- function(f = recon_fixture()) {
  f$state$groups <- lapply(f$state$groups, function(group) {
    p <- group$p
    group$fit <- diag(p) + matrix(0.25, p, p)
    group
  })
  f$view$seen <- rep(TRUE, length(f$view$cache))
  owner <- new.env(parent = baseenv())
  owner$reconstruction_zero_template <- function(templates, g, excluded,
                                                 group, cells, N) {
    templates[[g]]
  }
  owner$or_pooled_wls_gram_solve <- function(fit, rhs, normalizer) {
    solve(fit, rhs) / normalizer
  }
  owner$or_wls_gram_solve <- function(fit, rhs, normalizer) {
    -solve(fit, rhs) / normalizer
  }
  owner$reconstruction_score_cache_view <- function(...) NULL
  owner$reconstruction_cache_reader_body <- function(...) NULL
  owner$reconstruction_sparse_adjoint_ids <- function(complete_cache, ids) ids

  # Base bindings are lazy-loaded promises until first used; the snapshot
  # records only forced ones, as they are once the R layer has run.
  for (name in c("typeof", "is.object", "is.environment", "parent.env",
                 "environment", "sort", "ls", "bindingIsActive", "get", "attr",
                 "identical", "body", "quote", "is.null", "is.call", "length",
                 "as.name", "is.integer", "is.logical", "is.list",
                 "attributes", "c", "!", "!=", "==", "<", "||", "&&", "[",
                 "[[", "$", "attr<-", "isTRUE")) {
    get(name, envir = baseenv())
  }
  reader_body <- quote(f(a, b, x <- g(p, q, r), d))
  view_body <- quote(list(position, cache))
  reader_env <- new.env(parent = owner)
  read_env <- new.env(parent = owner)
  reader <- eval(call("function", NULL, reader_body), reader_env)
  read <- eval(call("function", NULL, quote(read_cell_score())), read_env)
  view_fn <- eval(call("function", NULL, view_body), reader_env)
  f$view$reader <- reader
  f$view$read <- read
  f$state$core <- list(outcome_recipe = list(intercept = f$state$intercept))
  for (name in c("position", "cache", "seen")) {
    assign(name, f$view[[name]], reader_env)
  }
  assign("read", read, reader_env)
  assign("plan", list(), reader_env)
  assign("n_cells", 6L, reader_env)
  assign("reader", reader, reader_env)
  assign("view", view_fn, reader_env)
  complete_cache <- list(view = f$view, state = f$state)
  assign("complete_cache", complete_cache, read_env)
  assign("read_cell_score", reader, read_env)
  assign("backend", f$state$core, read_env)
  for (name in c("cells", "groups", "N", "B")) {
    assign(name, f$state[[name]], read_env)
  }
  assign("recipe", f$state$core$outcome_recipe, read_env)
  assign("sets", list(cids = f$state$cids), read_env)

  functions <- mget(c("reconstruction_score_cache_view",
                      "reconstruction_cache_reader_body",
                      "reconstruction_sparse_adjoint_ids"), owner)
  f$owner <- list(
    .owner = owner,
    .live = list(reader_body = reader_body, view_body = view_body,
                 functions = functions),
    reconstruction_zero_template = owner$reconstruction_zero_template,
    as.double = as.double,
    or_pooled_wls_gram_solve = owner$or_pooled_wls_gram_solve,
    or_wls_gram_solve = owner$or_wls_gram_solve
  )
  f$reader_env <- reader_env
  f$read_env <- read_env
  f
}

coarse_create <- function(f, bound = 1e6, alternative = NULL) {
  native("C_gmm_reconstruction_coarse_create", f$view, f$state, alternative,
         f$owner, bound)
}

coarse_full <- function(op, f, r, s, excluded = integer(0),
                        cells = plain(1:5), templates = vector("list", 3)) {
  native("C_gmm_reconstruction_coarse_pullback", op, f$view, f$state, r, s,
         plain(excluded), cells, templates)
}

# The adjoint the full path builds when every group is solved.
coarse_solved_adjoint <- function(f, r, s) {
  state <- f$state
  lambda <- numeric(length(state$cells))
  nu <- vector("list", length(state$groups))
  for (g in seq_along(state$groups)) {
    group <- state$groups[[g]]
    G <- numeric(group$p)
    for (c in group$cell_ids) {
      cell <- state$cells[[c]]
      rho <- if (state$intercept) r[c] else 0
      if (state$intercept) lambda[c] <- rho / cell$mass
      G <- (s[[c]] + G) - cell$mean_d * rho
    }
    nu[[g]] <- if (group$p > 0) {
      sign <- if (state$intercept) 1 else -1
      as.double(sign * solve(group$fit, G) / state$N)
    } else {
      double(0)
    }
  }
  list(tilde_lambda = lambda, tilde_nu = nu)
}

coarse_inputs <- function(f, seed = 4L) {
  set.seed(seed)
  list(
    r = rnorm(length(f$state$cells)),
    s = lapply(f$state$cells, function(cell) {
      v <- rnorm(length(cell$mean_d))
      names(v) <- names(cell$mean_d)
      v
    })
  )
}

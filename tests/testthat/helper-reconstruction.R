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

# Fixtures and independent reference computations for the panel scans, the
# identifier tracker and payload accounting.

panel_call <- function(routine, args) {
  do.call(.Call, c(list(get(routine, envir = asNamespace("vask"))), unname(args)),
          quote = TRUE)
}

# ---- sorted matching --------------------------------------------------------

# Positions of `values` in table[from..to] of an ascending table without
# repeats, through findInterval, confirmed by match.
match_sorted_reference <- function(values, table, from, to) {
  if (from > to) return(rep(NA_integer_, length(values)))
  stretch <- as.double(table[from:to])
  at <- findInterval(as.double(values), stretch)
  hit <- at >= 1L & stretch[pmax(at, 1L)] == as.double(values)
  out <- ifelse(hit, as.integer(from) - 1L + at, NA_integer_)
  stopifnot(identical(out, as.integer(from) - 1L + match(as.double(values), stretch)))
  out
}

# ---- sparse long panel -------------------------------------------------------

# A sparse long panel: per date, the A-units observed there in increasing
# order; `bounds` gives each date's posting subrange (first, last).
sparse_panel <- function(n_units = 40L, n_cal = 5L, p = 0.6, seed = 1L) {
  set.seed(seed)
  observed <- lapply(seq_len(n_cal), function(d) {
    units <- which(runif(n_units) < p)
    if (length(units) == 0L) units <- 1L
    units
  })
  post_a_index <- unlist(observed)
  last <- cumsum(lengths(observed))
  first <- last - lengths(observed) + 1L
  list(post_a_index = as.integer(post_a_index),
       bounds = rbind(as.integer(first), as.integer(last)),
       n_units = n_units, n_cal = n_cal)
}

# Count and mass per support cell of the units observed at both dates.
pair_support_reference <- function(post_a_index, bounds, unit_cell, unit_mass,
                                   cell_remap, K, N) {
  s_units <- post_a_index[bounds[1]:bounds[2]]
  t_units <- post_a_index[bounds[3]:bounds[4]]
  both <- intersect(s_units, t_units)
  both <- both[both >= 1L & both <= N]
  cell <- unit_cell[both]
  if (!is.null(cell_remap)) {
    inside <- !is.na(cell) & cell >= 1L & cell <= length(cell_remap)
    cell <- ifelse(inside, cell_remap[pmax(cell, 1L)], NA_integer_)
  }
  keep <- !is.na(cell) & cell >= 1L & cell <= K
  list(pair_count = tabulate(cell[keep], K),
       pair_mass = vapply(seq_len(K), function(k) sum(unit_mass[both][keep][cell[keep] == k]), 0),
       n_observed = length(both))
}

# ---- occupancy -------------------------------------------------------------

# Rows over A-units with random increasing histories; several rows share a
# unit, and several units share a history.
occupancy_fixture <- function(rows = 60L, n_units = 15L, n_cal = 7L,
                              labels = 3L, seed = 2L) {
  set.seed(seed)
  histories <- lapply(seq_len(n_units), function(a) {
    if (a %% 4L == 0L) return(c(2L, 5L))           # shared by several units
    sort(sample.int(n_cal, sample(2:n_cal, 1L)))
  })
  hist_len <- lengths(histories)
  list(row_unit = sample.int(n_units, rows, replace = TRUE),
       hist_len = as.integer(hist_len),
       hist_start = as.integer(cumsum(hist_len) - hist_len + 1L),
       row_label = sample.int(labels, rows, replace = TRUE),
       hist_dates = as.integer(unlist(histories)),
       n_cal = n_cal)
}

occupancy_ctl <- function(f, output = 1e6, phase = 1e6, work = Inf,
                          memory = Inf, callback = NULL, env = NULL) {
  list(length(f$row_unit), f$n_cal, output, phase, work, memory, callback, env)
}

occupancy_call <- function(f, ctl = occupancy_ctl(f)) {
  .Call(vask:::C_vask_occupancy_accumulate, f$row_unit, f$hist_len,
        f$hist_start, f$row_label, f$hist_dates, ctl)
}

row_history <- function(f, i) {
  a <- f$row_unit[i]
  f$hist_dates[f$hist_start[a] + seq_len(f$hist_len[a]) - 1L]
}

# Every row's date pairs, counted per (label, s, t) in label, s, t order;
# the history-level totals from the distinct (label, history) keys.
occupancy_reference <- function(f) {
  pairs <- do.call(rbind, lapply(seq_along(f$row_unit), function(i) {
    d <- row_history(f, i)
    cbind(f$row_label[i], t(utils::combn(d, 2L)))
  }))
  key <- paste(pairs[, 1], pairs[, 2], pairs[, 3])
  first <- !duplicated(key)
  rows <- pairs[first, , drop = FALSE]
  count <- as.double(tabulate(match(key, key[first])))
  o <- order(rows[, 1], rows[, 2], rows[, 3])

  history_key <- vapply(seq_along(f$row_unit), function(i)
    paste(c(f$row_label[i], row_history(f, i)), collapse = " "), "")
  distinct <- which(!duplicated(history_key))
  K <- vapply(distinct, function(i) length(row_history(f, i)), 0L)
  multiplicity <- tabulate(match(history_key, history_key[distinct]))
  slices <- do.call(rbind, lapply(seq_along(distinct), function(h) {
    d <- row_history(f, distinct[h])
    data.frame(key = paste(f$row_label[distinct[h]], d[-length(d)]),
               entries = length(d) - seq_len(length(d) - 1L))
  }))
  slice_keys <- unique(slices$key)
  # refinement passes: position l compares the rows with at least l dates,
  # until their (length, label, first l dates) are all distinct
  u <- f$hist_len[f$row_unit]
  passes <- visits <- 0
  for (l in seq_len(max(u))) {
    prefix <- which(u >= l)
    if (length(prefix) < 2L) break
    passes <- passes + 1
    visits <- visits + length(prefix)
    keys <- vapply(prefix, function(i)
      paste(c(u[i], f$row_label[i], row_history(f, i)[seq_len(l)]), collapse = " "), "")
    if (!anyDuplicated(keys)) break
  }
  list(cohort_a_index = as.integer(rows[o, 1]), s_index = as.integer(rows[o, 2]),
       t_index = as.integer(rows[o, 3]), count = count[o],
       n_distinct_histories = length(distinct),
       max_history_multiplicity = max(multiplicity),
       n_postings = sum(K - 1), n_rows = length(slice_keys),
       n_history_pair_visits = sum(K * (K - 1) / 2),
       n_pairs_represented = sum(K * (K - 1) / 2 * multiplicity),
       n_refinement_positions = passes, refinement_unit_visits = visits,
       max_key_entries = max(tapply(slices$entries, slices$key, sum)))
}

# ---- pair-count catalog -------------------------------------------------------

# A catalog of (s, t) keys, each with a block of cohort cells, and requests
# drawn from it.
catalog_fixture <- function(n_cal = 6L, cohorts = 8L, requests = 25L, seed = 3L) {
  set.seed(seed)
  keys <- t(utils::combn(n_cal, 2L))
  blocks <- lapply(seq_len(nrow(keys)), function(k) sort(sample.int(cohorts, 5L)))
  sizes <- lengths(blocks)
  block_last <- cumsum(sizes)
  cells <- sum(sizes)
  catalog <- list(as.integer(keys[, 1]), as.integer(keys[, 2]),
                  as.integer(block_last - sizes + 1L), as.integer(block_last),
                  as.integer(unlist(blocks)),
                  as.double(sample(1:50, cells, replace = TRUE)),
                  as.integer(1000L + seq_len(cells)))
  sets <- list()
  req <- matrix(0L, requests, 4L)
  for (r in seq_len(requests)) {
    k <- sample.int(nrow(keys), 1L)
    block <- blocks[[k]]
    target <- block[1L]
    sets[[r]] <- sample(setdiff(block, target), sample(0:3, 1L))
    req[r, ] <- c(target, keys[k, ], r)
  }
  set_length <- lengths(sets)
  controls <- list(as.integer(unlist(sets)),
                   as.integer(cumsum(set_length) - set_length + 1L),
                   as.integer(set_length))
  list(catalog = catalog, controls = controls,
       requests = lapply(1:4, function(j) as.integer(req[, j])))
}

# The six mappings through match() on pasted keys.
catalog_reference <- function(fx) {
  cat <- fx$catalog
  ctl <- fx$controls
  req <- fx$requests
  key <- match(paste(req[[2]], req[[3]]), paste(cat[[1]], cat[[2]]))
  out <- lapply(seq_along(key), function(r) {
    cells <- cat[[3]][key[r]]:cat[[4]][key[r]]
    target <- cells[match(req[[1]][r], cat[[5]][cells])]
    set <- req[[4]][r]
    members <- ctl[[1]][ctl[[2]][set] + seq_len(ctl[[3]][set]) - 1L]
    pool <- sum(cat[[6]][cells[match(members, cat[[5]][cells])]])
    c(cat[[7]][target], cat[[6]][target], pool, cat[[6]][target] + pool,
      sum(cat[[6]][cells]), ctl[[3]][set])
  })
  m <- do.call(rbind, out)
  list(target_occ_cell_id = as.integer(m[, 1]), target_pair_count = m[, 2],
       control_pool_pair_count = m[, 3], risk_pair_count = m[, 4],
       all_cohort_pair_count = m[, 5], n_supported_controls = as.integer(m[, 6]))
}

# ---- identifier tracker ----------------------------------------------------

tracker <- function(op, state = NULL, values = NULL, a3 = NULL, a4 = NULL) {
  .Call(vask:::C_vask_num_id_tracker, op, state, values, a3, a4)
}

# Bit patterns as text: distinct for 0 and -0, equal for 1L and 1.
bit_text <- function(x) sprintf("%a", as.double(x))

# 64-bit words as 64 bits, least significant first, for an independent
# SplitMix64 in R.
word_bits <- function(x) {
  bytes <- as.integer(writeBin(as.double(x), raw(), endian = "little"))
  as.integer(unlist(lapply(bytes, function(b) (b %/% 2^(0:7)) %% 2)))
}
hex_bits <- function(hex) {
  digits <- strtoi(rev(strsplit(hex, "")[[1]]), 16L)
  as.integer(unlist(lapply(digits, function(d) (d %/% 2^(0:3)) %% 2)))
}
bits_xor <- function(a, b) (a + b) %% 2L
bits_shift_right <- function(a, k) c(a[(k + 1L):64L], integer(k))
bits_multiply <- function(a, b) {
  limbs <- function(x) vapply(0:3, function(i) sum(x[i * 16L + 1:16] * 2^(0:15)), 0)
  la <- limbs(a)
  lb <- limbs(b)
  out <- integer(0)
  carry <- 0
  for (k in 0:3) {
    v <- carry
    for (i in 0:k) v <- v + la[i + 1L] * lb[k - i + 1L]
    limb <- v %% 65536
    carry <- (v - limb) / 65536
    out <- c(out, as.integer((limb %/% 2^(0:15)) %% 2))
  }
  out
}
splitmix_slot <- function(x, slots) {
  h <- word_bits(x)
  h <- bits_xor(h, bits_shift_right(h, 30L))
  h <- bits_multiply(h, hex_bits("bf58476d1ce4e5b9"))
  h <- bits_xor(h, bits_shift_right(h, 27L))
  h <- bits_multiply(h, hex_bits("94d049bb133111eb"))
  h <- bits_xor(h, bits_shift_right(h, 31L))
  sum(h[seq_len(log2(slots))] * 2^(seq_len(log2(slots)) - 1L))
}

# The slot table that inserting `values` (distinct) into an empty table of
# `slots` slots gives with linear probing.
slot_table_reference <- function(values, slots) {
  table <- integer(slots)
  for (i in seq_along(values)) {
    h <- splitmix_slot(values[i], slots)
    while (table[h + 1L] != 0L) h <- (h + 1L) %% slots
    table[h + 1L] <- i
  }
  table
}

# ---- hostile arguments ----------------------------------------------------------

# A deep copy, so that an argument written in place cannot also change the
# copy kept for comparison.
# Environments and functions are kept as they are (no routine writes into
# them, and identical() compares them by identity).
deep_copy <- function(x) {
  if (is.environment(x) || is.function(x) || is.name(x)) return(x)
  if (is.list(x) && !is.object(x)) {
    y <- lapply(x, deep_copy)
    attributes(y) <- attributes(x)
    return(y)
  }
  unserialize(serialize(x, NULL))
}

# One call of a fallback routine: what went wrong, if anything (it raised
# or warned, gave an answer `acceptable` rejects, or changed an argument).
fallback_case <- function(routine, call_args, acceptable, where) {
  before <- deep_copy(call_args)
  answer <- tryCatch(panel_call(routine, call_args), condition = function(c) c)
  bad <- character(0)
  if (inherits(answer, "condition")) {
    bad <- paste(where, "raised:", conditionMessage(answer))
  } else if (!acceptable(answer)) {
    bad <- paste(where, "answered", class(answer)[1])
  }
  if (!identical(before, call_args)) bad <- c(bad, paste(where, "changed an argument"))
  bad
}

# Replaces each argument of a valid fallback call by each hostile value
# under warn = 2; returns the cases that raised, warned, gave an answer
# `acceptable` rejects, or changed any argument.
fallback_sweep <- function(routine, args, acceptable) {
  old <- options(warn = 2)
  on.exit(options(old))
  bad <- character(0)
  pool <- hostile_values()
  for (name in names(args)) {
    for (label in names(pool)) {
      call_args <- args
      call_args[name] <- list(pool[[label]])
      bad <- c(bad, fallback_case(routine, call_args, acceptable,
                                  paste(routine, name, label)))
    }
  }
  bad
}

# Overwrites the first, a middle and the last element of each integer vector
# at the recursive index `paths` of a valid fallback call with hostile
# indices, under warn = 2; returns the cases that raised, warned, gave an
# answer `acceptable` rejects, or changed any argument.
fallback_element_sweep <- function(routine, args, paths, acceptable) {
  old <- options(warn = 2)
  on.exit(options(old))
  bad <- character(0)
  for (path in paths) {
    x <- args[[path]]
    n <- length(x)
    for (at in unique(c(1L, (n + 1L) %/% 2L, n))) {
      for (v in hostile_indices(n)) {
        corrupted <- x
        corrupted[at] <- v
        call_args <- args
        call_args[[path]] <- corrupted
        bad <- c(bad, fallback_case(routine, call_args, acceptable,
                                    paste(routine, paste(path, collapse = "/"), at,
                                          format(v))))
      }
    }
  }
  bad
}

# Fixtures of the augmented estimator's selection fits and replay records.

# The selection fixture's state in the augmented form: no `cohort_index`
# (taken from the cohort ranges) and no `rho` (1 for every row); the panel
# owner serves as the data list.
aug_fit_state <- function(f) {
  st <- f$state
  st$cohort_index <- NULL
  st$rho <- NULL
  st
}

aug_fits <- function(f, cells, blocks, description, control,
                     state = aug_fit_state(f), data = f$owner)
  native("C_vask_ia_fit_sel_blocks", state, data, cells, blocks, description,
         control)

# The same fit of one block through the selection routine on the panel pair.
aug_fit_reference <- function(f, cells, ids, description, control) {
  if (length(ids) == 1L) {
    mode <- if (control[2] != 0) 2 else 3
    native("C_vask_sel_fit_block", sel_panel(f), cells[[ids]], NULL, description,
           NULL, c(mode, control[1], control[3], control[4]))
  } else {
    native("C_vask_sel_fit_block", sel_panel(f), cells, as.integer(ids),
           description, NULL, c(1, control[1], control[3], control[4]))
  }
}

# Replaces each element of the listed record arguments by each hostile
# value: the routine must return without a condition and leave every
# argument as it was. Returns the failing cases.
aug_element_sweep <- function(routine, args, records) {
  bad <- character(0)
  for (name in records) {
    for (element in names(args[[name]])) {
      for (label in names(hostile_values())) {
        call_args <- args
        call_args[[name]][element] <- list(hostile_values()[[label]])
        before <- call_args
        outcome <- tryCatch({
          do.call(native, c(list(routine), unname(call_args)))
          "returned"
        }, condition = function(c) paste("condition:", conditionMessage(c)))
        if (outcome != "returned" || !identical(call_args, before))
          bad <- c(bad, paste(routine, name, element, label, outcome))
      }
    }
  }
  bad
}

# ---- replay records ------------------------------------------------------
# The imputation panel with the augmented core: U (a few units out of the
# selection model), mass_U and a selection design Z = (1, z1, z2); rho and
# cohort_index stay as the imputation core has them.
aug_replay_panel <- function(seed = 3, N = 60, T = 4) {
  p <- imp_panel(seed = seed, N = N, T = T)
  set.seed(seed + 100)
  U <- rep(TRUE, N)
  # Out of the selection model: one unit of cohort 1 present at dates 2 and
  # 3, and a few others.
  U[c(2, 9, N %/% 2, which(p$cohort == 1 & p$present[, 2] & p$present[, 3])[2])] <- FALSE
  z1 <- round(rnorm(N), 3)
  Z <- cbind(1, z1, round(0.5 * p$F[, 2] + runif(N), 3))
  p$core$U <- U
  p$core$Z <- Z
  p$core$mass_U <- as.numeric(tapply(p$w * U, p$cohort, sum) / N)
  p
}

# A backend whose one common-slope block models cohorts 1..3 over a pair
# (cells 1..3, one intercept per cohort, slope on Z columns 2 and 3),
# coefficients fitted by glm on the units with U TRUE.
replay_backend <- function(p, s = 2L, t = 3L) {
  core <- p$core
  k <- which(core$U)
  present <- as.double(p$present[k, s] & p$present[k, t])
  X <- cbind(outer(p$cohort[k], 1:3, "==") + 0, core$Z[k, 2:3])
  g <- suppressWarnings(glm.fit(X, present, weights = p$w[k], family = binomial(),
                                control = glm.control(epsilon = 1e-14, maxit = 100)))
  cf <- unname(coef(g))
  cells <- lapply(1:3, function(c)
    list(block_id = 1L, local_b = c, cohort = c,
         pair = list(s_calendar_index = s, t_calendar_index = t)))
  list(selection_model = "pair_logit",
       design_spec = list(d = 3L, slope_cols = 2:3),
       cells = cells,
       blocks = list(list(branch = "common_slope", has_intercept = TRUE,
                          alpha = cf[1:3], beta = cf[4:5])),
       block_specs = list(), pair_cohorts = list())
}

# The replay spec: imputation cells for cohorts 1..3 over (s, t), two
# groups, the backend, and q_of_cell (cell 3 carries no selection model).
aug_replay_spec <- function(p, s = 2L, t = 3L, L = 1.5) {
  cells <- lapply(1:3, function(c)
    list(cohort_index = c, group_id = if (c == 1L) 1L else 2L, L = L,
         alpha = c(0.3, -0.2, 0.1)[c],
         pair = list(s_calendar_index = s, t_calendar_index = t)))
  groups <- list(list(p = 2L, kept_cols_F = 2:3, beta = c(0.7, -0.4)),
                 list(p = 1L, kept_cols_F = 2L, beta = 0.25))
  list(cells = cells, groups = groups, selection_backend = replay_backend(p, s, t),
       q_of_cell = c(1L, 2L, NA))
}

aug_replay <- function(p, spec, cids = 1:3, z_cols = integer(0), f_cols = 2:3,
                       chunk_rows = 0L, core = p$core, data = p$data, F = p$F)
  native("C_vask_ia_cell_replay_build", spec, core, data, F, cids, z_cols,
         f_cols, chunk_rows)

# Independent computation of one cell's replay record.
aug_replay_reference <- function(p, spec, cid, z_cols = 2:3, f_cols = 2:3) {
  cell <- spec$cells[[cid]]
  s <- cell$pair$s_calendar_index; t <- cell$pair$t_calendar_index
  group <- spec$groups[[cell$group_id]]
  core <- p$core
  units <- core$cohort_order[core$cohort_index[core$cohort_order] == cell$cohort_index]
  units <- units[p$present[units, s] & p$present[units, t]]
  m <- cell$alpha + drop(cell$L * p$F[units, group$kept_cols_F, drop = FALSE] %*% group$beta)
  d <- p$y[units, t] - p$y[units, s]
  sigma <- spec$q_of_cell[cid]
  q <- rep(1, length(units))
  modelled <- rep(FALSE, length(units))
  if (!is.na(sigma) && sigma >= 1) {
    bk <- spec$selection_backend
    sc <- bk$cells[[sigma]]
    blk <- bk$blocks[[sc$block_id]]
    eta <- blk$alpha[sc$local_b] +
      drop(core$Z[units, bk$design_spec$slope_cols, drop = FALSE] %*% blk$beta)
    modelled <- core$U[units]
    q[modelled] <- plogis(eta[modelled])
  }
  list(rows = as.integer(units), d = d, m = m, q = q,
       score = ifelse(modelled, 1 - q, 0),
       ytilde = m + (d - m) / pmax(q, 1e-6),
       Z = unname(core$Z[units, z_cols, drop = FALSE]),
       X = unname(p$F[units, f_cols, drop = FALSE]),
       cohort = as.integer(cell$cohort_index))
}

# The augmented stages on the imputation fixture panel: the augmented core
# (imputation core plus U, mass_U and the selection design Z), a selection
# backend with one common-slope block with per-cell intercepts fitted by glm,
# and direct R sums of every record the stage routine builds.

# Four imputation cells: cohorts 1, 2, 3 at dates (2, 3) with selection cells
# 1..3, and cohort 3 at dates (1, 4) without a selection model.
aug_setup <- function(intercept = TRUE, seed = 1) {
  p <- imp_panel(seed)
  N <- p$core$N
  set.seed(seed + 100)
  U <- rep(TRUE, N)
  U[c(4, 9, 22)] <- FALSE
  Z <- cbind(1, round(p$F[, 2] + rnorm(N, sd = 0.5), 3), round(rnorm(N), 3))
  core <- c(p$core, list(U = U, mass_U = as.numeric(tapply(p$w * U, p$cohort, sum) / N),
                         Z = Z))
  pairs <- list(c(2L, 3L), c(2L, 3L), c(2L, 3L), c(1L, 4L))
  cohorts <- c(1L, 2L, 3L, 3L)
  cells <- lapply(1:4, function(c) list(
    group_id = if (c == 1) 1L else 2L, cohort_index = cohorts[c],
    L = if (c == 4) 2 else 1.5, alpha = c(0.25, -0.5, 0.3, 1)[c],
    pair = list(s_calendar_index = pairs[[c]][1], t_calendar_index = pairs[[c]][2])))
  groups <- list(
    list(p = 2L, kept_cols_F = 2:3, beta = c(0.5, -1), kept_columns = c("x1", "x2")),
    list(p = 1L, kept_cols_F = 3L, beta = 0.75, kept_columns = "x2"))
  backend <- aug_backend(p, U, Z, cohorts[1:3], pairs[1:3])
  forcing <- list(
    block_specs = list(list(kept_or_cols_F = 2:3, beta_or = c(0.4, -0.2), alpha_b = 0.1,
                            mean_d_b = c(0.05, -0.1), kept_or_names = c("x1", "x2"))),
    treatments = list(list(coefficients = c(-0.2, 0.8))),
    or_blocks = list(list(L = 1.5, control_cell_ids = c(2L, 3L), kept_or_cols_F = 2:3,
                          beta_or = c(0.4, -0.2), alpha_b = 0.1)),
    links = list(
      list(trt_id = 1L, L = 1.5, control_cohort_indices = c(3L, 2L),
           control_cell_ids = c(3L, 2L), or_block_id = 1L),
      list(trt_id = 1L, L = 2, control_cohort_indices = 3L, control_cell_ids = 4L)),
    treatment_recipe = list(p = 2L, index = 1:2))
  list(panel = p, core = core, data = p$data, F = p$F, cells = cells, groups = groups,
       selection = list(sel_fit = backend, q_of_cell = c(1L, 2L, 3L, 0L),
                        used_ctrl = c(2L, 3L), active_cohorts = c(1L, 3L)),
       outcome = list(recipe = imp_recipe(intercept), colmap = 1:4),
       forcing = forcing, control = list(do_block_forcing = TRUE))
}

# One selection block: intercept per cell, common slope on Z[, 2]; fitted by
# glm on the rows with U TRUE of each cell's cohort, response = posted at
# both of the cell's dates, weights w.
aug_backend <- function(p, U, Z, cohorts, pairs) {
  rows <- lapply(seq_along(cohorts), function(c) which(p$cohort == cohorts[c] & U))
  y <- unlist(lapply(seq_along(cohorts), function(c)
    as.numeric(p$present[rows[[c]], pairs[[c]][1]] & p$present[rows[[c]], pairs[[c]][2]])))
  cell <- factor(rep(seq_along(cohorts), lengths(rows)))
  u <- unlist(rows)
  fit <- suppressWarnings(glm(y ~ 0 + cell + Z[u, 2], family = binomial(),
                              weights = p$w[u], control = list(epsilon = 1e-14, maxit = 100)))
  k <- length(cohorts)
  list(selection_model = "pair_logit", design_spec = list(d = 3L, slope_cols = 2L),
       cells = lapply(seq_len(k), function(c) list(
         block_id = 1L, local_b = c, cohort = cohorts[c],
         pair = list(s_calendar_index = pairs[[c]][1], t_calendar_index = pairs[[c]][2]))),
       blocks = list(list(branch = "common_slope", has_intercept = TRUE,
                          alpha = unname(coef(fit)[1:k]), beta = unname(coef(fit)[k + 1]))),
       block_specs = list(), pair_cohorts = list())
}

aug_call <- function(s, stage, chunk = 4L) {
  native("C_vask_ia_aug_stage456", stage, s$core, s$data, s$F, s$cells, s$groups,
         s$selection, s$outcome, chunk, s$forcing, s$control)
}

# The augmented change of cell c (dates and selection model) over `units`,
# with the imputed prediction at slope multiplier L: per unit R, q, nu,
# lambda, Y~, kappa and the gradient g of eta over the block coefficients.
aug_units <- function(s, c, units, L) {
  cell <- s$cells[[c]]
  grp <- s$groups[[cell$group_id]]
  p <- s$panel
  st <- c(cell$pair$s_calendar_index, cell$pair$t_calendar_index)
  m <- drop(L * p$F[units, grp$kept_cols_F, drop = FALSE] %*% grp$beta) + cell$alpha
  R <- p$present[units, st[1]] & p$present[units, st[2]]
  D <- ifelse(R, p$y[units, st[2]] - p$y[units, st[1]], 0)
  sigma <- s$selection$q_of_cell[c]
  blk <- s$selection$sel_fit$blocks[[1]]
  nb <- if (is.na(sigma) || sigma == 0) 0L else length(blk$alpha) + 1L
  modelled <- nb > 0 & s$core$U[units]
  q <- rep(1, length(units))
  g <- matrix(0, length(units), nb)
  if (nb > 0) {
    b <- s$selection$sel_fit$cells[[sigma]]$local_b
    eta <- s$core$Z[units, 2] * blk$beta + blk$alpha[b]
    q[modelled] <- plogis(eta[modelled])
    g[, b] <- 1
    g[, nb] <- s$core$Z[units, 2]
  }
  nu <- R / pmax(q, 1e-6)
  resid <- ifelse(R, D - m, 0)
  kappa <- ifelse(R & modelled & q > 1e-6, -nu * (1 - q) * resid, 0)
  list(m = m, R = R, q = q, nu = nu, lambda = 1 - nu, yt = m + nu * resid,
       kappa = kappa, g = g, modelled = modelled)
}

# Units of cohort j in cohort order.
aug_cohort <- function(s, j) {
  o <- s$core$cohort_order
  o[s$panel$cohort[o] == j]
}

# Direct sums of the cell stage.
aug_cells_reference <- function(s) {
  N <- s$core$N
  p <- s$panel
  lapply(seq_along(s$cells), function(c) {
    cell <- s$cells[[c]]
    j <- cell$cohort_index
    u <- aug_cohort(s, j)
    au <- aug_units(s, c, u, cell$L)
    v <- s$core$w[u] * s$core$a[j]
    f <- p$F[u, 2:3, drop = FALSE]
    x <- cell$L * p$F[u, s$groups[[cell$group_id]]$kept_cols_F, drop = FALSE]
    q <- au$q[au$modelled]
    wq <- s$core$w[u][au$modelled]
    list(Yaug_one = sum(v * au$yt) / N, Yaug_z = colSums(v * au$yt * f) / N,
         MW_one = sum(v * au$lambda) / N, MW_d = colSums(v * au$lambda * x) / N,
         MD_one = sum(v * au$nu) / N, MD_d = colSums(v * au$nu * x) / N,
         Rq_one = sum(v * au$kappa) / N,
         clipping = if (length(q)) list(eps = 1e-6, q_min = min(q), q_max = max(q),
                                        q_floor_min = max(min(q), 1e-6), q_n = length(q),
                                        q_floored = sum(q <= 1e-6), w_max = max(wq)),
         q = au$q, yt = au$yt, v = v, u = u)
  })
}

# Direct sums of the block forcing record of OR block 1.
aug_block_reference <- function(s) {
  N <- s$core$N
  p <- s$panel
  intercept <- s$outcome$recipe$intercept
  bs <- s$forcing$block_specs[[1]]
  Lb <- s$forcing$or_blocks[[1]]$L
  ids <- s$forcing$or_blocks[[1]]$control_cell_ids
  per <- lapply(ids, function(c) {
    cell <- s$cells[[c]]
    u <- aug_cohort(s, cell$cohort_index)
    au <- aug_units(s, c, u, Lb)
    w <- s$core$w[u]
    v <- w * s$core$a[cell$cohort_index]
    Fo <- Lb * p$F[u, bs$kept_or_cols_F, drop = FALSE]
    o <- drop(Fo %*% bs$beta_or) + (if (intercept) bs$alpha_b else 0)
    z <- if (intercept) sweep(Fo, 2, bs$mean_d_b) else Fo
    x <- Lb * p$F[u, s$groups[[cell$group_id]]$kept_cols_F, drop = FALSE]
    r <- au$yt - o
    vl <- v * au$lambda
    vk <- v * au$kappa
    list(afa = sum(w * r) / N, afb = colSums(w * r * z) / N,
         jaa = if (intercept) sum(vl) / N else 0, jab = colSums(vl * x) / N,
         jba = if (intercept) colSums(vl * z) / N else 0 * colSums(z),
         jbb = crossprod(z, vl * x) / N,
         rq = rbind(if (intercept) colSums(vk * au$g) / N else 0 * colSums(au$g),
                    crossprod(z, vk * au$g) / N))
  })
  list(a_force_alpha = sapply(per, `[[`, "afa"),
       a_force_beta = sapply(per, `[[`, "afb"),
       j_force_alpha_alpha = sapply(per, `[[`, "jaa"),
       j_force_alpha_beta = lapply(per, `[[`, "jab"),
       j_force_beta_alpha = sapply(per, `[[`, "jba"),
       j_force_beta_beta = lapply(per, `[[`, "jbb"),
       Rq_dtilde_list = lapply(per, `[[`, "rq"))
}

# Direct sums of the link control record of link l.
aug_link_reference <- function(s, l) {
  p <- s$panel
  link <- s$forcing$links[[l]]
  L <- link$L
  gam <- s$forcing$treatments[[link$trt_id]]$coefficients
  has_or <- !is.null(link$or_block_id)
  ob <- if (has_or) s$forcing$or_blocks[[link$or_block_id]]
  intercept <- s$outcome$recipe$intercept
  per <- lapply(seq_along(link$control_cohort_indices), function(i) {
    k <- link$control_cohort_indices[i]
    c <- link$control_cell_ids[i]
    u <- aug_cohort(s, k)
    au <- aug_units(s, c, u, L)
    w <- s$core$w[u]
    X <- p$F[u, s$forcing$treatment_recipe$index, drop = FALSE]
    eta <- drop(X %*% gam)
    active <- plogis(eta) < 0.999999
    odds <- ifelse(active, exp(eta), 999998.9999712444)
    J <- s$core$a[k] * w * odds
    h <- J * active
    Fo <- if (has_or) L * p$F[u, ob$kept_or_cols_F, drop = FALSE] else matrix(0, length(u), 0)
    b <- if (has_or) drop(Fo %*% ob$beta_or) + (if (intercept) ob$alpha_b else 0) else 0 * u
    x <- L * p$F[u, s$groups[[s$cells[[c]]$group_id]]$kept_cols_F, drop = FALSE]
    list(wm = sum(J), wmZ = sum(J * au$yt), wmm = sum(J * b), dor = colSums(J * Fo),
         lam = sum(J * au$lambda), nu = colSums(J * au$lambda * x),
         oZ = sum(au$yt * odds * w), o = sum(odds * w), om = sum(b * odds * w),
         dZ = colSums(au$yt * h * X), dX = colSums(h * X), dm = colSums(h * b * X),
         rq = colSums(J * au$kappa * au$g))
  })
  tot <- function(name) Reduce(`+`, lapply(per, `[[`, name))
  list(sum_wm = tot("wm"), sum_wm_Z = tot("wmZ"), sum_wm_m = tot("wmm"),
       sum_wm_dor = tot("dor"), sum_wm_by_k = sapply(per, `[[`, "wm"),
       lam_C_k = sapply(per, `[[`, "lam"), nu_C_k = lapply(per, `[[`, "nu"),
       sum_w_odds_Z_by_k = sapply(per, `[[`, "oZ"),
       sum_w_odds_by_k = sapply(per, `[[`, "o"),
       sum_w_odds_m_by_k = sapply(per, `[[`, "om"),
       sum_wdot_Z_X = tot("dZ"), sum_wdot_X = tot("dX"), sum_wdot_m_X = tot("dm"),
       Rq_o_k = lapply(per, `[[`, "rq"))
}

# Every element of `got` equals `want` (names, dims and attributes aside)
# to a relative 1e-12.
expect_sums <- function(got, want, label) {
  for (name in names(want)) {
    g <- got[[name]]
    w <- want[[name]]
    if (is.list(w)) {
      expect_length(g, length(w))
      for (i in seq_along(w)) expect_equal(unname(unclass(g[[i]])), unname(unclass(w[[i]])),
                                           tolerance = 1e-12, ignore_attr = TRUE,
                                           label = paste(label, name, i))
    } else {
      expect_equal(as.vector(g), as.vector(w), tolerance = 1e-12,
                   label = paste(label, name))
    }
  }
}

# Central difference of extract(result) in `stage` when shift(s, d) moves one
# coefficient by d.
aug_numeric_derivative <- function(s, stage, shift, extract, h = 1e-6) {
  up <- extract(aug_call(shift(s, h), stage))
  down <- extract(aug_call(shift(s, -h), stage))
  (up - down) / (2 * h)
}

# Coefficient movers: a cell's alpha, a group's slope l, selection
# coefficient b of the block (intercepts, then the slope).
shift_cell_alpha <- function(c) function(s, d) { s$cells[[c]]$alpha <- s$cells[[c]]$alpha + d; s }
shift_group_beta <- function(g, l) function(s, d) {
  s$groups[[g]]$beta[l] <- s$groups[[g]]$beta[l] + d
  s
}
shift_selection <- function(b) function(s, d) {
  blk <- s$selection$sel_fit$blocks[[1]]
  k <- length(blk$alpha)
  if (b <= k) blk$alpha[b] <- blk$alpha[b] + d else blk$beta <- blk$beta + d
  s$selection$sel_fit$blocks[[1]] <- blk
  s
}

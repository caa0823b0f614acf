# The augmented stages: cell moments of the augmented change, control
# summaries, block forcing and link control records, compared with direct R
# sums and, where the augmented change reduces to the imputed one, with the
# imputation stages.

cell_names <- c("Yaug_one", "Yaug_z", "MW_one", "MW_d", "MD_one", "MD_d", "Rq_one",
                "clipping")
link_names <- c("sum_wm", "sum_wm_Z", "sum_wm_m", "sum_wm_dor", "sum_wm_by_k", "lam_C_k",
                "nu_C_k", "sum_w_odds_Z_by_k", "sum_w_odds_by_k", "sum_w_odds_m_by_k",
                "sum_wdot_Z_X", "sum_wdot_X", "sum_wdot_m_X", "Rq_o_k")
block_names <- c("a_force_alpha", "a_force_beta", "j_force_alpha_alpha",
                 "j_force_alpha_beta", "j_force_beta_alpha", "j_force_beta_beta",
                 "Rq_dtilde_list")

# The fixture, and the fixture with one selection probability under the
# floor (cell 2's intercept far below the data).
aug_scenarios <- function(intercept) {
  floored <- aug_setup(intercept)
  floored$selection$sel_fit$blocks[[1]]$alpha[2] <- -16
  list(fitted = aug_setup(intercept), floored = floored)
}

test_that("cell-stage records are the direct sums of the augmented change", {
  for (intercept in c(TRUE, FALSE)) for (s in aug_scenarios(intercept)) {
    out <- aug_call(s, 1L)
    expect_named(out, c("cell_aug", "ctrl_acc", "cohort_colmax_F", "cell_ev_cache"))
    ref <- aug_cells_reference(s)
    for (c in seq_along(s$cells)) {
      rec <- out$cell_aug[[c]]
      expect_named(rec, cell_names)
      expect_sums(rec, ref[[c]][cell_names], paste("cell", c))
      expect_identical(names(rec$Yaug_z), c("x1", "x2"))
      expect_identical(names(rec$MW_d), s$groups[[s$cells[[c]]$group_id]]$kept_columns)
      expect_equal(out$cell_ev_cache[[c]], ref[[c]]$q, tolerance = 1e-14)
    }
    expect_null(out$cell_aug[[4]]$clipping)  # no selection model
    expect_true(all(out$cell_ev_cache[[4]] == 1))
    cm <- function(j) apply(abs(s$F[aug_cohort(s, j), 2:3]), 2, max)
    expect_equal(out$cohort_colmax_F, list(cm(1), NULL, cm(3)), ignore_attr = TRUE)
  }
  s <- aug_scenarios(TRUE)$floored
  expect_gt(aug_call(s, 1L)$cell_aug[[2]]$clipping$q_floored, 0)
})

test_that("used control cells carry the weighted summary of the augmented change", {
  for (intercept in c(TRUE, FALSE)) {
    s <- aug_setup(intercept)
    out <- aug_call(s, 1L)
    ref <- aug_cells_reference(s)
    expect_null(out$ctrl_acc[[1]])
    expect_null(out$ctrl_acc[[4]])
    for (c in 2:3) {
      r <- ref[[c]]
      X <- imp_cell_design(s$panel, r$u, 2:3, s$cells[[c]]$L, intercept)
      rec <- out$ctrl_acc[[c]]
      S <- if (intercept) rec$summary$raw$factor else rec$summary$factor
      expect_equal(crossprod(S), crossprod(sqrt(r$v) * cbind(X, r$yt)),
                   tolerance = 1e-12, ignore_attr = TRUE)
      expect_equal(rec$weight_mass, sum(r$v), tolerance = 1e-14)
      expect_equal(rec$sumY, sum(r$v * r$yt), tolerance = 1e-12)
      expect_identical(rec$n, length(r$u))
    }
  }
})

test_that("forcing-stage records are the direct sums of the augmented change", {
  for (intercept in c(TRUE, FALSE)) for (s in aug_scenarios(intercept)) {
    out <- aug_call(s, 2L)
    expect_named(out, c("block_forcing", "link_ctrl"))
    bf <- out$block_forcing[[1]]
    expect_named(bf, block_names)
    expect_sums(bf, aug_block_reference(s), "block")
    expect_identical(dimnames(bf$j_force_beta_beta[[1]]), list(c("x1", "x2"), "x2"))
    expect_identical(dim(bf$Rq_dtilde_list[[1]]), c(3L, 4L))
    for (l in 1:2) {
      expect_named(out$link_ctrl[[l]], link_names)
      expect_sums(out$link_ctrl[[l]], aug_link_reference(s, l), paste("link", l))
    }
    # Cell 4 has no selection model: no selection coefficients.
    expect_length(out$link_ctrl[[2]]$Rq_o_k[[1]], 0)
  }
})

test_that("the loadings of the cell stage are derivatives of Yaug_one", {
  s <- aug_setup()
  out <- aug_call(s, 1L)
  for (c in 1:3) {
    rec <- out$cell_aug[[c]]
    g <- s$cells[[c]]$group_id
    yaug <- function(o) o$cell_aug[[c]]$Yaug_one
    expect_equal(aug_numeric_derivative(s, 1L, shift_cell_alpha(c), yaug), rec$MW_one,
                 tolerance = 1e-6)
    expect_equal(vapply(seq_along(s$groups[[g]]$beta), function(l)
      aug_numeric_derivative(s, 1L, shift_group_beta(g, l), yaug), 0),
      unname(rec$MW_d), tolerance = 1e-6)
    # The cell's selection intercept moves eta one for one.
    b <- s$selection$sel_fit$cells[[s$selection$q_of_cell[c]]]$local_b
    expect_equal(aug_numeric_derivative(s, 1L, shift_selection(b), yaug), rec$Rq_one,
                 tolerance = 1e-6)
  }
})

test_that("the j_force and Rq terms are derivatives of the a_force terms when a = 1", {
  s <- aug_setup()
  s$core$a <- c(1, 1, 1)  # then v = w and the block score is the a_force sum
  bf <- aug_call(s, 2L)$block_forcing[[1]]
  ids <- s$forcing$or_blocks[[1]]$control_cell_ids
  for (J in seq_along(ids)) {
    c <- ids[J]
    af <- function(o) c(o$block_forcing[[1]]$a_force_alpha[J],
                        o$block_forcing[[1]]$a_force_beta[, J])
    d_alpha <- aug_numeric_derivative(s, 2L, shift_cell_alpha(c), af)
    expect_equal(d_alpha, c(bf$j_force_alpha_alpha[J], bf$j_force_beta_alpha[, J]),
                 tolerance = 1e-6)
    d_beta <- aug_numeric_derivative(s, 2L, shift_group_beta(2L, 1L), af)
    expect_equal(d_beta, c(bf$j_force_alpha_beta[[J]], bf$j_force_beta_beta[[J]]),
                 tolerance = 1e-6, ignore_attr = TRUE)
    d_sel <- sapply(1:4, function(b) aug_numeric_derivative(s, 2L, shift_selection(b), af))
    expect_equal(d_sel, bf$Rq_dtilde_list[[J]], tolerance = 1e-6, ignore_attr = TRUE)
  }
})

test_that("lam_C_k, nu_C_k and Rq_o_k are derivatives of the link's sum_wm_Z", {
  s <- aug_setup()
  lc <- aug_call(s, 2L)$link_ctrl[[1]]
  wmz <- function(o) o$link_ctrl[[1]]$sum_wm_Z
  # Control cells 3 and 2 (selection intercepts 3 and 2) share group 2.
  expect_equal(c(aug_numeric_derivative(s, 2L, shift_cell_alpha(3L), wmz),
                 aug_numeric_derivative(s, 2L, shift_cell_alpha(2L), wmz)),
               lc$lam_C_k, tolerance = 1e-6)
  expect_equal(aug_numeric_derivative(s, 2L, shift_group_beta(2L, 1L), wmz),
               lc$nu_C_k[[1]] + lc$nu_C_k[[2]], tolerance = 1e-6)
  d_sel <- sapply(1:4, function(b) aug_numeric_derivative(s, 2L, shift_selection(b), wmz))
  expect_equal(d_sel, lc$Rq_o_k[[1]] + lc$Rq_o_k[[2]], tolerance = 1e-6)
  expect_identical(lc$Rq_o_k[[1]][2], 0)  # cohort 3's cell has intercept 3
})

test_that("the records do not depend on chunk_rows beyond rounding", {
  s <- aug_setup()
  gram <- function(rec) crossprod(rec$summary$raw$factor)
  for (stage in 1:2) {
    whole <- aug_call(s, stage, 0L)
    for (chunk in c(1L, 3L, 100L)) {
      part <- aug_call(s, stage, chunk)
      ref <- whole
      # Summaries differ in their factors' signs and accounting only.
      if (stage == 1) for (c in 2:3) {
        expect_equal(gram(part$ctrl_acc[[c]]), gram(ref$ctrl_acc[[c]]), tolerance = 1e-13)
        part$ctrl_acc[[c]]$summary <- ref$ctrl_acc[[c]]$summary <- NULL
      }
      expect_equal(part, ref, tolerance = 1e-13)
    }
  }
})

# Stage 2's moments of the same cells (fits over the recipe's slopes).
aug_stage2 <- function(s) {
  fits <- lapply(s$cells, function(cell) {
    g <- s$groups[[cell$group_id]]
    list(alpha = cell$alpha, kept_cols_F = g$kept_cols_F, beta = g$beta,
         keep = g$kept_cols_F - 1L)
  })
  native("C_vask_ia_imp_stage2_cells", s$core, s$F, list(cell_specs = s$cells),
         s$outcome$recipe, s$outcome$colmap, 4L, fits, s$selection$used_ctrl)
}

# The fixture with no postings at dates 3 and 4: no cell observes a unit.
aug_unobserved <- function() {
  s <- aug_setup()
  s$data$postings$date_count[3:4] <- 0L
  s
}

test_that("lambda and nu split stage 2's moments, which no observed unit leaves as they are", {
  for (observed in c(TRUE, FALSE)) {
    s <- if (observed) aug_setup() else aug_unobserved()
    out <- aug_call(s, 1L)
    st2 <- aug_stage2(s)
    for (c in seq_along(s$cells)) {
      rec <- out$cell_aug[[c]]
      mo <- st2$moments[[c]]
      expect_equal(rec$MW_one + rec$MD_one, mo$M_one, tolerance = 1e-12)
      expect_equal(rec$MW_d + rec$MD_d, mo$M_d_kept, tolerance = 1e-12)
      if (observed) next
      expect_equal(rec$Yaug_one, mo$Y_one, tolerance = 1e-13)
      expect_equal(rec$Yaug_z, mo$Y_z, tolerance = 1e-13)
      expect_equal(rec$MW_one, mo$M_one, tolerance = 1e-13)
      expect_equal(rec$MW_d, mo$M_d_kept, tolerance = 1e-13)
      expect_identical(c(rec$MD_one, rec$MD_d, rec$Rq_one), c(0, 0 * rec$MD_d, 0))
    }
  }
  # The selection probabilities are still reported.
  expect_equal(out$cell_ev_cache[[2]], aug_cells_reference(s)[[2]]$q, tolerance = 1e-14)
  for (c in 2:3) expect_equal(out$ctrl_acc[[c]], st2$ctrl_cell_or_acc[[c]], tolerance = 1e-13)
})

test_that("with no unit observed the forcing stage is stage 2/4's", {
  s <- aug_unobserved()
  out <- aug_call(s, 2L)
  st2 <- aug_stage2(s)
  cells <- Map(function(cell, mo) c(cell, mo[c("M_one", "M_d_kept")]), s$cells, st2$moments)
  control <- list(block_specs = s$forcing$block_specs, trt_fits = s$forcing$treatments,
                  do_block_forcing = TRUE)
  imp <- native("C_vask_ia_imp_stage24_forcing_links", s$core, s$F,
                s$forcing[c("or_blocks", "links")], s$outcome$recipe,
                s$forcing$treatment_recipe, 4L, cells, s$groups, control)
  bf <- out$block_forcing[[1]]
  ib <- imp$block_forcing[[1]]
  for (name in names(ib)) expect_equal(bf[[name]], ib[[name]], tolerance = 1e-13,
                                       ignore_attr = TRUE, label = name)
  expect_true(all(unlist(bf$Rq_dtilde_list) == 0))
  pairs <- c(sum_wm = "sum_wm", sum_wm_Z = "sum_wm_j", sum_wm_m = "sum_wm_m",
             sum_wm_dor = "sum_wm_dor", sum_wm_by_k = "sum_wm_by_k",
             lam_C_k = "sum_wm_by_k", nu_C_k = "sum_wm_dimp_by_k",
             sum_w_odds_Z_by_k = "sum_w_odds_j_by_k", sum_w_odds_by_k = "sum_w_odds_by_k",
             sum_w_odds_m_by_k = "sum_w_odds_m_by_k", sum_wdot_Z_X = "sum_wdot_j_X",
             sum_wdot_X = "sum_wdot_X", sum_wdot_m_X = "sum_wdot_m_X")
  for (l in 1:2) {
    lc <- out$link_ctrl[[l]]
    for (name in names(pairs))
      expect_equal(lc[[name]], imp$link_ctrl[[l]][[pairs[[name]]]], tolerance = 1e-13,
                   label = paste(l, name))
    expect_true(all(unlist(lc$Rq_o_k) == 0))
  }
})

test_that("cells without a selection model carry q = 1 and no selection terms", {
  s <- aug_setup()
  s$selection$q_of_cell <- c(1L, NA, 3L, 0L)  # R's NA means none
  out <- aug_call(s, 1L)
  s$selection$q_of_cell <- c(1, NA, 3, 0)      # in either storage
  expect_identical(aug_call(s, 1L), out)
  expect_true(all(out$cell_ev_cache[[2]] == 1))
  expect_null(out$cell_aug[[2]]$clipping)
  expect_identical(out$cell_aug[[2]]$Rq_one, 0)
  # No selection fit at all.
  s$selection$sel_fit <- NULL
  s$selection$q_of_cell <- NULL
  out <- aug_call(s, 1L)
  s$selection$q_of_cell <- integer(4)
  ref <- aug_cells_reference(s)
  for (c in seq_along(s$cells)) expect_sums(out$cell_aug[[c]], ref[[c]][cell_names], c)
  expect_true(all(unlist(out$cell_ev_cache) == 1))
  out <- aug_call(s, 2L)
  expect_identical(lapply(out$block_forcing[[1]]$Rq_dtilde_list, dim), list(c(3L, 0L), c(3L, 0L)))
  expect_identical(lengths(out$link_ctrl[[1]]$Rq_o_k), c(0L, 0L))
  expect_sums(out$link_ctrl[[1]], aug_link_reference(s, 1), "link")
})

test_that("block forcing and link records are left out as the control asks", {
  s <- aug_setup()
  s$control$do_block_forcing <- FALSE
  out <- aug_call(s, 2L)
  expect_null(out$block_forcing)
  expect_length(out$link_ctrl, 2)
  s <- aug_setup()
  s$forcing$treatments <- NULL
  out <- aug_call(s, 2L)
  expect_null(out$link_ctrl)
  expect_length(out$block_forcing, 1)
})

test_that("the stage routine answers NULL for unusable or out-of-range input", {
  edit <- function(f) { s <- aug_setup(); f(s) }
  cases <- list(
    "stage 3" = list(3L, function(s) s),
    "stage 1.5" = list(1.5, function(s) s),
    "core without U" = list(1L, function(s) { s$core$U <- NULL; s }),
    "core without Z (modelled cells)" = list(1L, function(s) { s$core$Z <- NULL; s }),
    "cohort range beyond cohort_order" = list(1L, function(s) { s$core$cohort_end[2] <- 41L; s }),
    "F with other rows" = list(1L, function(s) { s$F <- s$F[-1, ]; s }),
    "non-finite F in a cohort" = list(2L, function(s) { s$F[3, 3] <- NaN; s }),
    "q_of_cell of another length" = list(1L, function(s) { s$selection$q_of_cell <- 1:3; s }),
    "q_of_cell beyond the backend" = list(1L, function(s) { s$selection$q_of_cell[1] <- 5L; s }),
    "separate-pair selection block" = list(1L, function(s) {
      s$selection$sel_fit$blocks[[1]]$branch <- "cp04_separate_pair"; s }),
    "malformed selection fit" = list(1L, function(s) { s$selection$sel_fit$selection_model <- NULL; s }),
    "selection cells without a selection fit" = list(2L, function(s) { s$selection$sel_fit <- NULL; s }),
    "used_ctrl beyond the cells" = list(1L, function(s) { s$selection$used_ctrl <- c(2L, 5L); s }),
    "used_ctrl NA" = list(1L, function(s) { s$selection$used_ctrl <- c(2L, NA); s }),
    "active cohort beyond the cohorts" = list(1L, function(s) { s$selection$active_cohorts <- 4L; s }),
    "group id beyond the groups" = list(1L, function(s) { s$cells[[2]]$group_id <- 3L; s }),
    "cell cohort beyond the cohorts" = list(1L, function(s) { s$cells[[1]]$cohort_index <- 4L; s }),
    "unresolved pair" = list(1L, function(s) { s$cells[[1]]$pair$t_calendar_index <- 9L; s }),
    "kept column beyond F" = list(1L, function(s) { s$groups[[2]]$kept_cols_F <- 9L; s }),
    "61 slopes" = list(1L, function(s) { s$outcome$recipe$p <- 61L; s }),
    "column map beyond F" = list(1L, function(s) { s$outcome$colmap <- c(1, 2, 9, 4); s }),
    "zero weight in a used control cell" = list(1L, function(s) { s$core$w[3] <- 0; s }),
    "observation index beyond y" = list(1L, function(s) {
      s$data$postings$post_obs_index[] <- 1000L; s }),
    "non-finite outcome" = list(1L, function(s) { s$data$observations$y[] <- NaN; s }),
    "posting range beyond the postings" = list(1L, function(s) {
      s$data$postings$date_end[4] <- 1000L; s }),
    "block control cell beyond the cells" = list(2L, function(s) {
      s$forcing$or_blocks[[1]]$control_cell_ids <- c(2L, 5L); s }),
    "OR column beyond F" = list(2L, function(s) { s$forcing$block_specs[[1]]$kept_or_cols_F <- c(2L, 9L); s }),
    "mean_d_b of another length" = list(2L, function(s) { s$forcing$block_specs[[1]]$mean_d_b <- 0; s }),
    "block specs not parallel" = list(2L, function(s) { s$forcing$block_specs <- list(); s }),
    "treatment id beyond the treatments" = list(2L, function(s) { s$forcing$links[[1]]$trt_id <- 2L; s }),
    "control cohort beyond the cohorts" = list(2L, function(s) {
      s$forcing$links[[1]]$control_cohort_indices <- c(3L, 4L); s }),
    "OR block id beyond the blocks" = list(2L, function(s) { s$forcing$links[[1]]$or_block_id <- 2L; s }),
    "treatment column beyond F" = list(2L, function(s) { s$forcing$treatment_recipe$index <- c(1L, 0L); s }),
    "coefficients of another length" = list(2L, function(s) {
      s$forcing$treatments[[1]]$coefficients <- 1; s }),
    "forcing not a list" = list(2L, function(s) { s$forcing <- 1; s })
  )
  s <- aug_setup()
  expect_false(is.null(aug_call(s, 1L)))
  expect_false(is.null(aug_call(s, 2L)))
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_null(aug_call(edit(case[[2]]), case[[1]]), label = name)
  }
})

test_that("the stage routine never raises and leaves its arguments untouched", {
  s <- aug_setup()
  for (stage in 1:2) {
    args <- list(stage = stage, core = s$core, data = s$data, F = s$F, cells = s$cells,
                 groups = s$groups, selection = s$selection, outcome = s$outcome,
                 chunk_rows = 4L, forcing = s$forcing, control = s$control)
    before <- args
    expect_length(hostile_argument_sweep("C_vask_ia_aug_stage456", args), 0)
    expect_identical(args, before)
  }
})

test_that("hostile index entries are refused, never read", {
  s <- aug_setup()
  names(s$cells) <- paste0("c", seq_along(s$cells))
  names(s$forcing$or_blocks) <- "b1"
  names(s$forcing$links) <- c("l1", "l2")
  paths <- list(
    c("core", "cohort_order"), c("core", "cohort_start"), c("core", "cohort_end"),
    c("core", "a_index"), c("data", "postings", "date_start"),
    c("data", "postings", "date_end"), c("data", "postings", "post_a_index"),
    c("data", "postings", "post_obs_index"), c("selection", "q_of_cell"),
    c("selection", "used_ctrl"), c("selection", "active_cohorts"),
    c("selection", "sel_fit", "design_spec", "slope_cols"),
    c("cells", "c2", "group_id"), c("outcome", "colmap"),
    c("forcing", "or_blocks", "b1", "control_cell_ids"),
    c("forcing", "links", "l1", "control_cohort_indices"),
    c("forcing", "links", "l1", "control_cell_ids"),
    c("forcing", "treatment_recipe", "index"))
  before <- s
  for (path in paths) {
    x <- s[[path]]
    n <- length(x)
    for (at in unique(c(1L, (n + 1L) %/% 2L, n))) for (v in hostile_indices(n)) {
      t <- s
      t[[path]][at] <- v
      for (stage in 1:2)
        expect_null(caught(aug_call(t, stage)),
                    label = paste(paste(path, collapse = "$"), at, v, stage))
    }
  }
  expect_identical(s, before)
})

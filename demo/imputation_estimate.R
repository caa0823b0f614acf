# One group-time effect of a simulated staggered panel through the native
# imputation pipeline: each cell (a cohort and a pair of dates) regresses the
# units' outcome change on their covariates (stage 1, chunked square-root
# summaries), the cell fits impute the untreated change of every unit of a
# cohort (stage 2), a shared outcome regression and a treatment logit adjust
# the comparison (stage 2/4), and the influence chunk gives the standard
# errors of the "ipw", "reg" and doubly robust combinations; the augmented
# estimator then weights every unit of a cohort by the inverse of its
# estimated probability of being observed. Its effects and standard errors
# come once from records built in R (glm, lm) and once through the native
# route (selection block fit, augmented stages 1 and 2, influence chunks,
# unit-batch passes), printed side by side.
#
#   Rscript demo/imputation_estimate.R          (with vask installed)
#   demo("imputation_estimate", package = "vask")

call_native <- function(name, ...) .Call(get(name, envir = asNamespace("vask")), ...)

set.seed(7)
N <- as.integer(getOption("vask.demo_units", 4000L))   # bench/imputation.R scales it up
n_dates <- 4L
s <- 2L; t <- 3L; L <- 1                     # base date, target date
effect <- 1.5                                # true effect of cohort 1 at date 3

# ---- the panel: cohort 1 treated from date 3, cohort 2 from date 4, cohort
# 3 never; x1 shifts both the trend and the chance of being in cohort 1.
x1 <- rnorm(N); x2 <- runif(N, -1, 1)
cohort <- 1L + (runif(N) > plogis(0.8 * x1 - 0.7)) + (runif(N) > 0.5)
cohort <- pmin(cohort, 3L)
F <- cbind(1, x1, x2)
y <- outer(rnorm(N), rep(1, n_dates)) + outer(0.5 * x1 - 0.3 * x2, seq_len(n_dates)) +
  effect * outer(cohort == 1, seq_len(n_dates) >= 3) +
  outer(cohort == 2, seq_len(n_dates) >= 4) + matrix(rnorm(N * n_dates, sd = 0.5), N)
seen <- matrix(runif(N * n_dates) > 0.1, N)
w <- rep(1, N)

# ---- list-form records
has <- rowSums(seen) > 0
a_index <- ifelse(has, cumsum(has), NA_integer_)
obs <- which(seen, arr.ind = TRUE)
obs <- obs[order(obs[, 2], a_index[obs[, 1]]), , drop = FALSE]
counts <- tabulate(obs[, 2], n_dates)
data <- list(all_times = as.numeric(seq_len(n_dates)),
             postings = list(post_a_index = as.integer(a_index[obs[, 1]]),
                             post_obs_index = seq_len(nrow(obs)),
                             date_start = as.integer(cumsum(c(1L, counts))[seq_len(n_dates)]),
                             date_end = as.integer(cumsum(counts)), date_count = counts),
             observations = list(y = y[obs]))
sizes <- tabulate(cohort, 3)
core <- list(N = N, lambda = 1, cohorts = 1:3, cohort_index = cohort,
             cohort_order = order(cohort), cohort_start = cumsum(sizes) - sizes + 1L,
             cohort_end = cumsum(sizes), a_index = as.integer(a_index), w = w,
             a = as.numeric(tapply(w * has, cohort, sum) / tapply(w, cohort, sum)),
             mass_F = as.numeric(tapply(w, cohort, sum) / N))
recipe <- list(p = 2L, intercept = TRUE, intercept_index = 1L, slope_index = 2:3,
               slope_columns = c("x1", "x2"))
cells <- lapply(1:3, function(j) list(cohort_index = j, L = L,
                                      pair = list(s_calendar_index = s, t_calendar_index = t)))
group_of <- c(1L, 2L, 2L)                    # the control cells share their slopes

# ---- stage 1: cell summaries; the group slopes and cell intercepts in R
s1 <- call_native("C_vask_ia_imp_stage1", core, data, F,
                  list(active_cohorts = 1:3, cell_specs = cells), recipe, 1:3, 1024L)
G <- lapply(s1$cell_supports, function(r) crossprod(r$summary$raw$factor))
centred <- function(g) g[2:3, 2:3] - tcrossprod(g[2:3, 1]) / g[1, 1]
cross_y <- function(g) g[2:3, 4] - g[2:3, 1] * g[1, 4] / g[1, 1]
H <- list(centred(G[[1]]), centred(G[[2]]) + centred(G[[3]]))
beta <- list(solve(H[[1]], cross_y(G[[1]])), solve(H[[2]], cross_y(G[[2]]) + cross_y(G[[3]])))
mean_d <- lapply(G, function(g) unname(g[1, 2:3] / g[1, 1]))
alpha <- sapply(1:3, function(c) (G[[c]][1, 4] - sum(G[[c]][1, 2:3] * beta[[group_of[c]]])) / G[[c]][1, 1])

# ---- stage 2: moments of the imputed change; the shared OR on the controls
fits <- lapply(1:3, function(c) list(alpha = alpha[c], kept_cols_F = 2:3,
                                     beta = unname(beta[[group_of[c]]]), keep = 1:2))
s2 <- call_native("C_vask_ia_imp_stage2_cells", core, F, list(cell_specs = cells), recipe,
                  1:3, 1024L, fits, 2:3)
mo <- s2$moments
Gb <- Reduce(`+`, lapply(s2$ctrl_cell_or_acc[2:3], function(r) crossprod(r$summary$raw$factor)))
ob <- unname(solve(Gb[1:3, 1:3], Gb[1:3, 4]))
mu_b <- unname(Gb[1, 2:3] / Gb[1, 1])

# ---- treatment logit of cohort 1 against all cohorts (weights a w)
pw <- core$a[cohort] * w
D <- as.numeric(cohort == 1)
gam <- suppressWarnings(glm.fit(F[, 1:2], D, weights = pw, family = binomial())$coefficients)
pi <- plogis(drop(F[, 1:2] %*% gam))
H_t <- crossprod(sqrt(pw * pi * (1 - pi)) * F[, 1:2]) / N
a_forcing <- sapply(1:3, function(k) colSums((w * F[, 1:2] * (D - pi))[cohort == k, ]) / N)

# ---- stage 2/4: block forcing and the link's control sums
stage_cells <- lapply(1:3, function(c) list(group_id = group_of[c], cohort_index = c,
                                            alpha = alpha[c], M_one = mo[[c]]$M_one,
                                            M_d_kept = mo[[c]]$M_d_kept))
groups <- lapply(1:2, function(g) list(p = 2L, kept_cols_F = 2:3, beta = unname(beta[[g]]),
                                       kept_columns = c("x1", "x2"),
                                       fit = list(R = chol(H[[g]]), pivot = 1:2),
                                       cell_ids = which(group_of == g)))
or_block <- list(L = L, control_cell_ids = 2:3, kept_or_cols_F = 2:3, beta_or = ob[2:3],
                 alpha_b = ob[1])
link_in <- list(trt_id = 1L, L = L, control_cohort_indices = 2:3, control_cell_ids = 2:3,
                or_block_id = 1L)
s24 <- call_native("C_vask_ia_imp_stage24_forcing_links", core, F,
                   list(or_blocks = list(or_block), links = list(link_in)),
                   list(intercept = TRUE), list(p = 2L, index = 1:2), 1024L, stage_cells,
                   groups, list(block_specs = list(c(or_block, list(mean_d_b = mu_b))),
                                trt_fits = list(list(coefficients = unname(gam)))))
lc <- s24$link_ctrl[[1]]

# ---- the effects
T_gl <- mo[[1]]$Y_one / mo[[1]]$M_one
d_bar_plus <- L * unname(mo[[1]]$M_z) / mo[[1]]$M_one
B_gl <- ob[1] + sum(d_bar_plus * ob[2:3])
C_ol <- lc$sum_wm_j / lc$sum_wm
B_ol <- lc$sum_wm_m / lc$sum_wm
effects <- c(ipw = T_gl - C_ol, reg = T_gl - B_gl, dr = T_gl - B_gl - C_ol + B_ol)

# ---- influence: the records of the R layer, then one chunk of all units
spec_cells <- lapply(1:3, function(c) c(cells[[c]], list(group_id = group_of[c],
  alpha = alpha[c], mass = G[[c]][1, 1] / N, mean_d = mean_d[[c]])))
bf <- s24$block_forcing[[1]]
block <- c(list(L = L, alpha = ob[1], mass = Gb[1, 1] / N, mean_d = mu_b,
                control_cell_ids = 2:3), bf)
link <- list(link_id = "g1_t3", or_block_id = 1L, target_cell_id = 1L,
             target_cohort_index = 1L, L = L, d_plus = mo[[1]]$M_one, T_gl = T_gl,
             a_coeff_T_g = 0, d_bar_plus_j = d_bar_plus, trt_id = 1L,
             d_minus = lc$sum_wm / N, C_ol = C_ol, B_ol = B_ol, B_gl = B_gl,
             a_coeff_Bg_g = 0, d_bar_plus_or = d_bar_plus,
             d_bar_minus_or = lc$sum_wm_dor / lc$sum_wm,
             control_cohort_indices = 2:3, control_cell_ids = 2:3,
             a_coeff_C_k = (lc$sum_w_odds_j_by_k - C_ol * lc$sum_w_odds_by_k) / lc$sum_wm,
             m_minus_k = lc$sum_wm_by_k / lc$sum_wm,
             d_bar_minus_j_k = lapply(lc$sum_wm_dimp_by_k, function(v) v / lc$sum_wm),
             a_coeff_Bo_k = (lc$sum_w_odds_m_by_k - B_ol * lc$sum_w_odds_by_k) / lc$sum_wm,
             g_C_gamma = (lc$sum_wdot_j_X - C_ol * lc$sum_wdot_X) / lc$sum_wm,
             g_Bo_gamma = (lc$sum_wdot_m_X - B_ol * lc$sum_wdot_X) / lc$sum_wm)
spec <- list(outcome_recipe = list(intercept = TRUE),
             treatment_recipe = list(p = 2L, index = 1:2), cells = spec_cells,
             groups = groups,
             shared_or = list(outcome_pooling = "pooled", blocks = list(block), p = 2L,
                              kept_cols_F = 2:3, beta = ob[2:3],
                              fit = list(R = chol(centred(Gb)), pivot = 1:2)),
             treatments = list(list(target_cohort_index = 1L, all_cohort_indices = 1:3,
                                    coefficients = unname(gam), H_chol = chol(H_t),
                                    a_forcing = unname(a_forcing))),
             links = list(link))
ids <- list(cids = 1:3, gids = 1:2, bids = 1L, tids = 1L)
se <- sapply(c("ipw", "reg", "dr"), function(m) {
  spec$est_method <- m
  phi <- call_native("C_vask_ia_imp_if_chunk", spec, core, data, F, seq_len(N), 1L, ids, "plain")
  sqrt(sum(phi^2)) / N
})

# ---- the augmented estimator: each unit of a cohort weighted by the inverse
# of its estimated probability q of being observed at both dates (a selection
# logit with one intercept per cell and slopes on x1, x2 shared by the three
# cells); the augmented change Y~ = m + R / q (dy - m) replaces the imputed
# change m in the target and control means and in the shared OR's response.
Lx <- L * F[, 2:3]
m <- numeric(N)
for (c in 1:3) m[cohort == c] <- alpha[c] + drop(Lx[cohort == c, ] %*% beta[[group_of[c]]])
R <- seen[, s] & seen[, t]
dy <- ifelse(R, y[, t] - y[, s], 0)
Xs <- cbind(outer(cohort, 1:3, "==") + 0, F[, 2:3])
theta <- unname(suppressWarnings(glm.fit(Xs, as.numeric(R), weights = w,
                                         family = binomial()))$coefficients)
q <- plogis(drop(Xs %*% theta))
Ws <- w * q * (1 - q)
z_bar <- t(sapply(1:3, function(c) colSums((Ws * F[, 2:3])[cohort == c, ]) / sum(Ws[cohort == c])))
backend <- list(
  selection_model = "pair_logit", design_spec = list(d = 2L, slope_cols = 2:3),
  cells = lapply(1:3, function(c) list(cohort = c, block_id = 1L, local_b = c,
                                       pair = list(s_calendar_index = s, t_calendar_index = t))),
  blocks = list(list(branch = "common_slope", has_intercept = TRUE, alpha = theta[1:3],
                     beta = theta[4:5], cell_ids = 1:3, B_m = 3L,
                     m_b = as.numeric(tapply(Ws, cohort, sum)) / N, z_bar = unname(z_bar),
                     slope_fit = list(R = chol(crossprod(sqrt(Ws) * (F[, 2:3] - z_bar[cohort, ]))),
                                      pivot = 1:2))),
  block_specs = list(list(reference = NULL)),
  pair_cohorts = lapply(1:3, function(c) list(cohort = c, pair_cell_id = c, block_id = 1L)))
nu <- R / pmax(q, 1e-6)
lam <- 1 - nu
yt <- m + nu * (dy - m)
kg <- -nu * (1 - q) * (dy - m) * Xs           # d Y~ / d (cell intercepts, slopes)
tu <- cohort == 1; bu <- !tu
T_aug <- sum(w[tu] * yt[tu]) / sum(w[tu])
bv <- w * core$a[cohort]
mu_a <- colSums((bv * Lx)[bu, ]) / sum(bv[bu])
za <- sweep(Lx, 2, mu_a)
Hb_a <- crossprod((sqrt(bv) * za)[bu, ])
beta_a <- drop(solve(Hb_a, crossprod(za[bu, ], (bv * yt)[bu])))
alpha_a <- sum((bv * yt)[bu]) / sum(bv[bu]) - sum(mu_a * beta_a)
o_a <- alpha_a + drop(Lx %*% beta_a)
cw <- core$a[cohort] * w * exp(drop(F[, 1:2] %*% gam)) * bu
B_gl_a <- sum(w[tu] * o_a[tu]) / sum(w[tu])
C_aug <- sum(cw * yt) / sum(cw)
B_ol_a <- sum(cw * o_a) / sum(cw)
effects_aug <- c(ipw = T_aug - C_aug, reg = T_aug - B_gl_a, dr = T_aug - B_gl_a - C_aug + B_ol_a)
# Records of the augmented influence: the OR block's forcing with Y~ (its
# cell forcing through d Y~ / d fit = lambda d m / d fit) and the link's
# loadings on the fits and on the selection coordinates 4:8 (1:3 are the
# cohort rates).
force <- lapply(2:3, function(k) {
  u <- cohort == k
  v <- (bv * lam)[u]
  r <- (yt - o_a)[u]
  list(afa = sum(w[u] * r) / N, afb = colSums(w[u] * r * za[u, ]) / N, jfaa = sum(v) / N,
       jfab = colSums(v * Lx[u, ]) / N, jfba = colSums(v * za[u, ]) / N,
       jfbb = crossprod(za[u, ], v * Lx[u, ]) / N)
})
pick <- function(e) lapply(force, `[[`, e)
block_aug <- list(L = L, alpha = alpha_a, mass = sum(bv[bu]) / N, mean_d = mu_a,
                  control_cell_ids = 2:3, a_force_alpha = unlist(pick("afa")),
                  a_force_beta = do.call(cbind, pick("afb")),
                  j_force_alpha_alpha = unlist(pick("jfaa")), j_force_alpha_beta = pick("jfab"),
                  j_force_beta_alpha = do.call(cbind, pick("jfba")),
                  j_force_beta_beta = pick("jfbb"))
scw <- sum(cw)
per_k <- function(f) lapply(2:3, function(k) f(cohort == k))
link_aug <- c(link[c("or_block_id", "target_cell_id", "target_cohort_index", "L", "d_plus",
                     "a_coeff_T_g", "trt_id", "d_minus", "a_coeff_Bg_g", "d_bar_plus_or",
                     "control_cohort_indices", "control_cell_ids")],
  list(link_id = "g1_t3_augmented", T_gl = T_aug, B_gl = B_gl_a, C_ol = C_aug, B_ol = B_ol_a,
       lam_T = sum((w * lam)[tu]) / sum(w[tu]),
       nu_T = colSums((w * lam * Lx)[tu, ]) / sum(w[tu]),
       sel_T_ids = 4:8, sel_T = colSums((w * kg)[tu, ]) / sum(w[tu]),
       d_bar_minus_or = colSums(cw * Lx) / scw,
       a_coeff_C_k = unlist(per_k(function(k) sum((cw / core$a[cohort] * (yt - C_aug))[k]) / scw)),
       lam_C_k = unlist(per_k(function(k) sum((cw * lam)[k]) / scw)),
       nu_C_k = per_k(function(k) colSums((cw * lam * Lx)[k, ]) / scw),
       sel_C_ids = 4:8, sel_C = colSums(cw * kg) / scw,
       a_coeff_Bo_k = unlist(per_k(function(k) sum((cw / core$a[cohort] * (o_a - B_ol_a))[k]) / scw)),
       g_C_gamma = colSums(cw * F[, 1:2] * (yt - C_aug)) / scw,
       g_Bo_gamma = colSums(cw * F[, 1:2] * (o_a - B_ol_a)) / scw,
       q_alpha_ids = 4:8, q_alpha = colSums((bv * kg)[bu, ]) / N,
       q_beta_ids = 4:8, q_beta = crossprod(za[bu, ], (bv * kg)[bu, ]) / N))
spec_aug <- spec
spec_aug$links <- list(link_aug)
spec_aug$q_of_cell <- 1:3
spec_aug$selection_backend <- backend
spec_aug$up_map <- list(n_a = 3L, cohorts_a = 1:3, theta_coords = list(4:8), D = 8L)
spec_aug$shared_or <- list(outcome_pooling = "pooled", blocks = list(block_aug), p = 2L,
                           kept_cols_F = 2:3, beta = beta_a, fit = list(R = chol(Hb_a), pivot = 1:2))
core_aug <- c(core, list(U = rep(TRUE, N), mass_U = core$mass_F, Z = F))
ids_aug <- c(ids, list(zids = 1:3, uids = 4:8))
phi_aug_r <- sapply(c("ipw", "reg", "dr"), function(m) {
  spec_aug$est_method <- m
  call_native("C_vask_ia_aug_if_chunk", spec_aug, core_aug, data, F, seq_len(N), 1L, ids_aug,
              "plain", NULL)
})
se_aug <- sqrt(colSums(sweep(phi_aug_r, 2, colMeans(phi_aug_r))^2)) / N

# ---- the augmented estimate through the native route: the selection block
# fit, the cell moments of Y~ (stage 1), the shared OR from the control
# cells' summaries of Y~, the forcing and control sums (stage 2), the link
# records formed from those sums, then the influence chunk by chunk and its
# mean and centred scatter (unit-batch passes).
sel <- call_native("C_vask_ia_fit_sel_blocks", core_aug, data, backend$cells,
                   list(list(cell_ids = 1:3)), list(has_intercept = TRUE, slope_cols = 2:3),
                   c(0, 0, 1e-12, 50))[[1]]
backend_nat <- backend
backend_nat$blocks[[1]] <- modifyList(backend$blocks[[1]], list(
  alpha = sel[[1]], beta = sel[[2]], m_b = sel[[3]], z_bar = sel[[4]],
  slope_fit = list(R = sel[[5]], pivot = 1:2)))
selection <- list(sel_fit = backend_nat, q_of_cell = 1:3, used_ctrl = 2:3)
outcome <- list(recipe = recipe, colmap = 1:3)
st1 <- call_native("C_vask_ia_aug_stage456", 1L, core_aug, data, F, spec_cells, groups,
                   selection, outcome, 4096L, NULL, NULL)
# OR of Y~ on (1, L x): least squares on the stacked square-root factors.
Ab <- do.call(rbind, lapply(st1$ctrl_acc[2:3], function(r) r$summary$raw$factor))
qb <- qr(Ab[, 1:3])
ob_n <- unname(qr.coef(qb, Ab[, 4]))
Gn <- crossprod(Ab)
mu_n <- unname(Gn[1, 2:3] / Gn[1, 1])
Rb_n <- qr.R(qb)[2:3, 2:3]
or_nat <- list(L = L, control_cell_ids = 2:3, kept_or_cols_F = 2:3, beta_or = ob_n[2:3],
               alpha_b = ob_n[1])
# Link 2 reads the target cohort with odds 1: its sums are the target side's,
# among them d T_gl / d (selection coefficients).
st2 <- call_native("C_vask_ia_aug_stage456", 2L, core_aug, data, F, spec_cells, groups,
                   selection, outcome, 4096L,
                   list(block_specs = list(c(or_nat, list(mean_d_b = mu_n))),
                        treatments = list(list(coefficients = unname(gam)),
                                          list(coefficients = c(0, 0))),
                        or_blocks = list(or_nat),
                        links = list(link_in, list(trt_id = 2L, L = L, control_cohort_indices = 1L,
                                                   control_cell_ids = 1L, or_block_id = 1L)),
                        treatment_recipe = list(p = 2L, index = 1:2)),
                   list(do_block_forcing = TRUE))
ca <- st1$cell_aug[[1]]
lc_n <- st2$link_ctrl[[1]]
tg <- st2$link_ctrl[[2]]
bf_n <- st2$block_forcing[[1]]
rq <- Reduce(`+`, bf_n$Rq_dtilde_list)
d_plus_n <- ca$MW_one + ca$MD_one
T_n <- ca$Yaug_one / d_plus_n
d_bar_plus_n <- unname(ca$MW_d + ca$MD_d) / d_plus_n
B_gl_n <- ob_n[1] + sum(d_bar_plus_n * ob_n[2:3])
C_n <- lc_n$sum_wm_Z / lc_n$sum_wm
B_ol_n <- lc_n$sum_wm_m / lc_n$sum_wm
per_wm <- function(x) x / lc_n$sum_wm
link_nat <- modifyList(link_aug, list(
  d_plus = d_plus_n, T_gl = T_n, B_gl = B_gl_n, C_ol = C_n, B_ol = B_ol_n,
  d_bar_plus_or = d_bar_plus_n, d_minus = lc_n$sum_wm / N,
  d_bar_minus_or = per_wm(lc_n$sum_wm_dor),
  lam_T = ca$MW_one / d_plus_n, nu_T = unname(ca$MW_d) / d_plus_n,
  sel_T = tg$Rq_o_k[[1]] / tg$sum_wm,
  lam_C_k = per_wm(lc_n$lam_C_k),
  sel_C = per_wm(Reduce(`+`, lc_n$Rq_o_k)),
  a_coeff_C_k = per_wm(lc_n$sum_w_odds_Z_by_k - C_n * lc_n$sum_w_odds_by_k),
  a_coeff_Bo_k = per_wm(lc_n$sum_w_odds_m_by_k - B_ol_n * lc_n$sum_w_odds_by_k),
  g_C_gamma = per_wm(lc_n$sum_wdot_Z_X - C_n * lc_n$sum_wdot_X),
  g_Bo_gamma = per_wm(lc_n$sum_wdot_m_X - B_ol_n * lc_n$sum_wdot_X),
  q_alpha = rq[1, ], q_beta = unname(rq[-1, ])))
# nu_C_k is an unnamed list, which modifyList would leave as it was.
link_nat$nu_C_k <- lapply(lc_n$nu_C_k, function(v) per_wm(unname(v)))
spec_nat <- spec_aug
spec_nat$selection_backend <- backend_nat
spec_nat$links <- list(link_nat)
spec_nat$shared_or <- list(outcome_pooling = "pooled", p = 2L, kept_cols_F = 2:3,
  blocks = list(c(list(L = L, alpha = ob_n[1], mass = Gn[1, 1] / N, mean_d = mu_n,
                       control_cell_ids = 2:3), bf_n[1:6])),
  beta = ob_n[2:3], fit = list(R = sign(diag(Rb_n)) * Rb_n, pivot = 1:2))
effects_nat <- c(ipw = T_n - C_n, reg = T_n - B_gl_n, dr = T_n - B_gl_n - C_n + B_ol_n)

unit_batch <- vask:::C_gmm_if_unit_batch
chunks <- split(seq_len(N), ceiling(seq_len(N) / 1024))
se_nat <- sapply(c("ipw", "reg", "dr"), function(m) {
  spec_nat$est_method <- m
  phi <- lapply(chunks, function(rows)
    call_native("C_vask_ia_aug_if_chunk", spec_nat, core_aug, data, F, rows, 1L, ids_aug,
                "plain", NULL))
  counts <- c(0, N, 0, 0); ws <- 0; rs <- 0
  for (psi in phi) {
    out <- .Call(unit_batch, 1L, psi, rep(1, nrow(psi)), logical(nrow(psi)),
                 counts, ws, rs, NULL, NULL, 1e9)
    counts <- out$counts; ws <- out$weighted_sum; rs <- out$raw_sum
  }
  counts[1] <- 0; S <- matrix(0, 1, 1)
  for (psi in phi) {
    out <- .Call(unit_batch, 2L, psi, rep(1, nrow(psi)), logical(nrow(psi)),
                 counts, NULL, NULL, unname(ws / counts[4]), S, 1e9)
    counts <- out$counts; S <- out$S
  }
  sqrt(S[1, 1]) / N
})

cat(sprintf("Imputation estimate of the effect of cohort 1 at date %d (true %.2f), %d units\n",
            t, effect, N))
print(data.frame(method = names(effects), effect = round(effects, 4),
                 std_error = round(se, 4), row.names = NULL))
cat("Augmented estimate (selection-weighted changes): native route",
    "(fit_sel_blocks, stage456, aug_if_chunk, unit batch) beside glm/lm in R\n")
print(data.frame(method = names(effects_nat), effect = round(effects_nat, 4),
                 std_error = round(se_nat, 4), effect_R = round(effects_aug, 4),
                 std_error_R = round(se_aug, 4), row.names = NULL))
cat(sprintf("largest difference native - R: effect %.1e, standard error %.1e\n",
            max(abs(effects_nat - effects_aug)), max(abs(se_nat - se_aug))))

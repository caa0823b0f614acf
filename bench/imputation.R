# Cost of the imputation kernels on the panel of demo/imputation_estimate.R
# scaled to 1e6 units (three cohorts, four dates, 10% attrition):
#   stage 1      the three cells' WLS summaries, streamed in chunks of 65536
#                units (and in one chunk per cohort), beside lm.wfit on the
#                same cells;
#   influence    the doubly robust link's influence of every unit, in chunks
#                of 65536 units, beside the same formulas in vectorised R;
#   augmented    the same for the augmented (selection-weighted) link, whose
#                chunk adds the selection logit's coordinate influence.
# Rows per second count units; mem_alloc is what bench::mark records as
# allocated on the R heap during one run (results and transient scratch):
# stage 1 stays bounded by the chunk, not by the cell.
#
# Run from the package root with vask installed, for example
#   Rscript bench/imputation.R
library(bench)

options(vask.demo_units = 1e6L)
env <- new.env()
sys.source("demo/imputation_estimate.R", envir = env)
local(envir = env, {
  native_stage1 <- function(chunk) {
    call_native("C_vask_ia_imp_stage1", core, data, F,
                list(active_cohorts = 1:3, cell_specs = cells), recipe, 1:3, chunk)
  }
  r_stage1 <- function() {
    lapply(1:3, function(j) {
      u <- which(cohort == j & seen[, s] & seen[, t])
      lm.wfit(cbind(1, L * F[u, 2:3]), y[u, t] - y[u, s], w[u])$coefficients
    })
  }
  spec$est_method <- "dr"
  starts <- seq(1L, N, by = 65536L)
  spec_aug$est_method <- "dr"
  native_if <- function() {
    unlist(lapply(starts, function(first) {
      rows <- first:min(first + 65535L, N)
      call_native("C_vask_ia_imp_if_chunk", spec, core, data, F, rows, 1L, ids, "plain")
    }))
  }
  native_aug_if <- function() {
    unlist(lapply(starts, function(first) {
      rows <- first:min(first + 65535L, N)
      call_native("C_vask_ia_aug_if_chunk", spec_aug, core_aug, data, F, rows, 1L, ids_aug,
                  "plain", NULL)
    }))
  }
  # The doubly robust influence written as vectorised R; with `aug`, that of
  # the augmented link: Y~ in the direct terms, its loadings on the fits, the
  # OR block fitted on Y~ and the selection coordinates' influence.
  r_if <- function(aug = FALSE) {
    lk <- if (aug) link_aug else link
    bk <- if (aug) block_aug else block
    b_beta <- if (aug) beta_a else ob[2:3]
    Lx <- L * F[, 2:3]
    rate <- (has - core$a[cohort]) * w / core$mass_F[cohort]
    pred <- function(c) alpha[c] + drop(Lx %*% beta[[group_of[c]]])
    m <- sapply(1:3, pred)
    seen2 <- seen[, s] & seen[, t]
    dy <- y[, t] - y[, s]
    cellIF <- matrix(0, N, 3)
    score <- list(matrix(0, N, 2), matrix(0, N, 2))
    for (c in 1:3) {
      rows <- cohort == c & seen2
      v <- ifelse(rows, (dy - m[, c]) * w, 0)
      cellIF[, c] <- v / spec$cells[[c]]$mass
      score[[group_of[c]]] <- score[[group_of[c]]] + sweep(Lx, 2, mean_d[[c]]) * v
    }
    G <- lapply(1:2, function(g) N * score[[g]] %*% solve(H[[g]]))
    for (c in 1:3) cellIF[, c] <- cellIF[, c] - drop(G[[group_of[c]]] %*% mean_d[[c]])
    change <- if (aug) matrix(yt, N, 3) else m
    o <- bk$alpha + drop(Lx %*% b_beta)
    z <- sweep(Lx, 2, bk$mean_d)
    aD <- aR <- aC <- numeric(N)
    SD <- SR <- SC <- matrix(0, N, 2)
    for (J in 1:2) {
      K <- J + 1L; inK <- cohort == K
      item <- ifelse(inK, w * core$a[K] * (change[, K] - o), 0)
      aD <- aD + item; SD <- SD + z * item
      rK <- ifelse(inK, rate, 0)
      aR <- aR + rK * bk$a_force_alpha[J]; SR <- SR + outer(rK, bk$a_force_beta[, J])
      aC <- aC + cellIF[, K] * bk$j_force_alpha_alpha[J] + drop(G[[2]] %*% bk$j_force_alpha_beta[[J]])
      SC <- SC + outer(cellIF[, K], bk$j_force_beta_alpha[, J]) + G[[2]] %*% t(bk$j_force_beta_beta[[J]])
    }
    Hb_inv <- N * chol2inv(if (aug) chol(Hb_a) else chol(centred(Gb)))
    fin <- function(al, S) {
      Phi <- S %*% Hb_inv
      list(Phi = Phi, alpha = al / bk$mass - drop(Phi %*% bk$mean_d))
    }
    D_ <- fin(aD, SD); R_ <- fin(aR, SR); C_ <- fin(aC, SC)
    PhiD <- D_$Phi; PhiR <- R_$Phi; PhiC <- C_$Phi
    aD <- D_$alpha; aR <- R_$alpha; aC <- C_$alpha
    X <- F[, 1:2]
    odds <- exp(drop(X %*% gam))
    Hinv <- solve(crossprod(chol(H_t)))
    GS <- (X * core$a[cohort] * w * (D - pi)) %*% Hinv
    GF <- (rate * t(a_forcing[, cohort])) %*% Hinv
    in1 <- cohort == 1
    D1 <- ifelse(in1, (change[, 1] - lk$T_gl) * w * core$a[1] / lk$d_plus, 0)
    D2 <- ifelse(in1, (o - lk$B_gl) * w * core$a[1] / lk$d_plus, 0)
    CI <- if (aug) lk$lam_T * cellIF[, 1] + drop(G[[1]] %*% lk$nu_T)
          else cellIF[, 1] + drop(G[[1]] %*% lk$d_bar_plus_j)
    PD <- drop(PhiD %*% lk$d_bar_plus_or) + aD; PR <- drop(PhiR %*% lk$d_bar_plus_or) + aR
    PC <- drop(PhiC %*% lk$d_bar_plus_or) + aC
    QD <- drop(PhiD %*% lk$d_bar_minus_or) + aD; QR <- drop(PhiR %*% lk$d_bar_minus_or) + aR
    QC <- drop(PhiC %*% lk$d_bar_minus_or) + aC
    Y <- Yb <- Z <- Zb <- CIc <- numeric(N)
    for (j in 1:2) {
      k <- j + 1L; ink <- cohort == k
      cw <- ifelse(ink, core$a[k] * w * odds, 0)
      Y <- Y + (change[, k] - lk$C_ol) * cw / lk$d_minus
      Yb <- Yb + (o - lk$B_ol) * cw / lk$d_minus
      rk <- ifelse(ink, rate, 0)
      Z <- Z + lk$a_coeff_C_k[j] * rk; Zb <- Zb + lk$a_coeff_Bo_k[j] * rk
      CIc <- CIc + if (aug) lk$lam_C_k[j] * cellIF[, k] + drop(G[[2]] %*% lk$nu_C_k[[j]])
                   else lk$m_minus_k[j] * cellIF[, k] + drop(G[[2]] %*% lk$d_bar_minus_j_k[[j]])
    }
    Xs <- drop(GS %*% lk$g_C_gamma); Ws <- drop(GF %*% lk$g_C_gamma)
    V <- drop(GS %*% lk$g_Bo_gamma); U <- drop(GF %*% lk$g_Bo_gamma)
    value <- QC - PC + ((D1 - D2) - (Y - Yb) + (- Z + Zb) + (CI - CIc) - (Xs - V) - (Ws - U) +
                          (QD - PD) + (QR - PR))
    if (!aug) return(value)
    # Influence of the selection block's cell intercepts and slopes.
    sb <- backend$blocks[[1]]
    E <- (R - q) * w
    Vs <- N * (E * (F[, 2:3] - sb$z_bar[cohort, ])) %*% chol2inv(sb$slope_fit$R)
    Up <- cbind(sapply(1:3, function(c) (cohort == c) * E / sb$m_b[c] - drop(Vs %*% sb$z_bar[c, ])), Vs)
    Q_ <- fin(drop(Up %*% lk$q_alpha), Up %*% t(lk$q_beta))
    PQ <- drop(Q_$Phi %*% lk$d_bar_plus_or) + Q_$alpha
    QQ <- drop(Q_$Phi %*% lk$d_bar_minus_or) + Q_$alpha
    value + (QQ - PQ) + drop(Up %*% (lk$sel_T - lk$sel_C))
  }
})
stopifnot(isTRUE(all.equal(env$native_if(), env$r_if(), tolerance = 1e-8)),
          isTRUE(all.equal(env$native_aug_if(), env$r_if(TRUE), tolerance = 1e-8)))
N <- env$N
timings <- with(env, bench::mark(
  `C_vask_ia_imp_stage1 (3 cells, chunks of 65536)` = native_stage1(65536L),
  `C_vask_ia_imp_stage1 (3 cells, chunks of 4096)` = native_stage1(4096L),
  `C_vask_ia_imp_stage1 (3 cells, one chunk per cohort)` = native_stage1(0L),
  `lm.wfit (same 3 cells)` = r_stage1(),
  `C_vask_ia_imp_if_chunk dr (16 chunks of 65536)` = native_if(),
  `vectorised R dr influence` = r_if(),
  `C_vask_ia_aug_if_chunk dr (16 chunks of 65536)` = native_aug_if(),
  `vectorised R augmented dr influence` = r_if(TRUE),
  check = FALSE, min_iterations = 2, max_iterations = 3, filter_gc = FALSE
))
table <- data.frame(
  operation = as.character(timings$expression),
  median = format(timings$median),
  units_per_second = format(N / as.numeric(timings$median), digits = 3, big.mark = ","),
  mem_alloc = format(timings$mem_alloc)
)
print(table, row.names = FALSE)
ratio <- function(r, c) as.numeric(timings$median[r]) / as.numeric(timings$median[c])
cat(sprintf("R / native median time: stage 1 %.2f, dr influence %.2f, augmented dr influence %.2f\n",
            ratio(4, 1), ratio(6, 5), ratio(8, 7)))

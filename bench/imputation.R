# Cost of the imputation kernels on the panel of demo/imputation_estimate.R
# scaled to 1e6 units (three cohorts, four dates, 10% attrition):
#   stage 1      the three cells' WLS summaries, streamed in chunks of 65536
#                units (and in one chunk per cohort), beside lm.wfit on the
#                same cells;
#   influence    the doubly robust link's influence of every unit, in chunks
#                of 65536 units, beside the same formulas in vectorised R.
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
  native_if <- function() {
    unlist(lapply(starts, function(first) {
      rows <- first:min(first + 65535L, N)
      call_native("C_vask_ia_imp_if_chunk", spec, core, data, F, rows, 1L, ids, "plain")
    }))
  }
  # The doubly robust influence written as vectorised R.
  r_if <- function() {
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
    o <- ob[1] + drop(Lx %*% ob[2:3])
    z <- sweep(Lx, 2, mu_b)
    aD <- aR <- aC <- numeric(N)
    SD <- SR <- SC <- matrix(0, N, 2)
    for (J in 1:2) {
      K <- J + 1L; inK <- cohort == K
      item <- ifelse(inK, w * core$a[K] * (m[, K] - o), 0)
      aD <- aD + item; SD <- SD + z * item
      rK <- ifelse(inK, rate, 0)
      aR <- aR + rK * bf$a_force_alpha[J]; SR <- SR + outer(rK, bf$a_force_beta[, J])
      aC <- aC + cellIF[, K] * bf$j_force_alpha_alpha[J] + drop(G[[2]] %*% bf$j_force_alpha_beta[[J]])
      SC <- SC + outer(cellIF[, K], bf$j_force_beta_alpha[, J]) + G[[2]] %*% t(bf$j_force_beta_beta[[J]])
    }
    Hb <- crossprod(chol(centred(Gb)))
    PhiD <- N * SD %*% solve(Hb); PhiR <- N * SR %*% solve(Hb); PhiC <- N * SC %*% solve(Hb)
    mass_b <- Gb[1, 1] / N
    aD <- aD / mass_b - drop(PhiD %*% mu_b); aR <- aR / mass_b - drop(PhiR %*% mu_b)
    aC <- aC / mass_b - drop(PhiC %*% mu_b)
    X <- F[, 1:2]
    odds <- exp(drop(X %*% gam))
    Hinv <- solve(crossprod(chol(H_t)))
    GS <- (X * core$a[cohort] * w * (D - pi)) %*% Hinv
    GF <- (rate * t(a_forcing[, cohort])) %*% Hinv
    lk <- link
    in1 <- cohort == 1
    D1 <- ifelse(in1, (m[, 1] - T_gl) * w * core$a[1] / lk$d_plus, 0)
    D2 <- ifelse(in1, (o - B_gl) * w * core$a[1] / lk$d_plus, 0)
    CI <- cellIF[, 1] + drop(G[[1]] %*% lk$d_bar_plus_j)
    PD <- drop(PhiD %*% lk$d_bar_plus_or) + aD; PR <- drop(PhiR %*% lk$d_bar_plus_or) + aR
    PC <- drop(PhiC %*% lk$d_bar_plus_or) + aC
    QD <- drop(PhiD %*% lk$d_bar_minus_or) + aD; QR <- drop(PhiR %*% lk$d_bar_minus_or) + aR
    QC <- drop(PhiC %*% lk$d_bar_minus_or) + aC
    Y <- Yb <- Z <- Zb <- CIc <- numeric(N)
    for (q in 1:2) {
      k <- q + 1L; ink <- cohort == k
      cw <- ifelse(ink, core$a[k] * w * odds, 0)
      Y <- Y + (m[, k] - C_ol) * cw / lk$d_minus
      Yb <- Yb + (o - B_ol) * cw / lk$d_minus
      rk <- ifelse(ink, rate, 0)
      Z <- Z + lk$a_coeff_C_k[q] * rk; Zb <- Zb + lk$a_coeff_Bo_k[q] * rk
      CIc <- CIc + lk$m_minus_k[q] * cellIF[, k] + drop(G[[2]] %*% lk$d_bar_minus_j_k[[q]])
    }
    Xs <- drop(GS %*% lk$g_C_gamma); Ws <- drop(GF %*% lk$g_C_gamma)
    V <- drop(GS %*% lk$g_Bo_gamma); U <- drop(GF %*% lk$g_Bo_gamma)
    QC - PC + ((D1 - D2) - (Y - Yb) + (- Z + Zb) + (CI - CIc) - (Xs - V) - (Ws - U) +
                 (QD - PD) + (QR - PR))
  }
})
stopifnot(isTRUE(all.equal(env$native_if(), env$r_if(), tolerance = 1e-8)))
N <- env$N
timings <- with(env, bench::mark(
  `C_vask_ia_imp_stage1 (3 cells, chunks of 65536)` = native_stage1(65536L),
  `C_vask_ia_imp_stage1 (3 cells, chunks of 4096)` = native_stage1(4096L),
  `C_vask_ia_imp_stage1 (3 cells, one chunk per cohort)` = native_stage1(0L),
  `lm.wfit (same 3 cells)` = r_stage1(),
  `C_vask_ia_imp_if_chunk dr (16 chunks of 65536)` = native_if(),
  `vectorised R dr influence` = r_if(),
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
cat(sprintf("R / native median time: stage 1 %.2f, dr influence %.2f\n",
            ratio(4, 1), ratio(6, 5)))

# Fixtures and independent reference computations for the WLS compression,
# the centred Gram matrices and the batch solve.

# Blocks of a pooled regression with one level per block: rows of
# sqrt(w) * (1, Z, y) for block sizes `sizes`, t slope columns.
wls_blocks <- function(sizes = c(4L, 1L, 7L, 5L), t = 2L, seed = 3L) {
  cp08_with_seed(seed, lapply(seq_along(sizes), function(b) {
    M <- sizes[b]
    w <- runif(M, 0.5, 2)
    Z <- matrix(round(rnorm(M * t), 3), M, t)
    y <- b + drop(Z %*% seq(0.5, -0.5, length.out = t)) + rnorm(M, sd = 0.2)
    list(w = w, Z = Z, y = y, block = sqrt(w) * cbind(1, Z, y))
  }))
}

wls_call <- function(blocks, t, masks = NULL, tol = 1e-10) {
  if (is.null(masks)) masks <- rep(list(logical(t)), length(blocks))
  .Call(vask:::C_vask_wls_compress,
        list(lapply(blocks, `[[`, "block"), masks, t, tol))
}

# The same pooled fit by lm.wfit on the unscaled rows with a dummy per
# block; a masked column of a block is replaced by its weighted block mean
# (masking removes its within-block variation).
wls_reference <- function(blocks, t, masks = NULL) {
  B <- length(blocks)
  pieces <- lapply(seq_len(B), function(b) {
    x <- blocks[[b]]
    Z <- x$Z
    if (!is.null(masks)) {
      for (j in which(masks[[b]] %in% TRUE)) Z[, j] <- sum(x$w * Z[, j]) / sum(x$w)
    }
    level <- matrix(0, nrow(Z), B)
    level[, b] <- 1
    list(X = cbind(level, Z), y = x$y, w = x$w)
  })
  X <- do.call(rbind, lapply(pieces, `[[`, "X"))
  fit <- lm.wfit(X, unlist(lapply(pieces, `[[`, "y")),
                 unlist(lapply(pieces, `[[`, "w")))
  list(levels = unname(fit$coefficients[seq_len(B)]),
       beta = unname(fit$coefficients[B + seq_len(t)]),
       rss = sum(fit$weights * fit$residuals^2),
       within = within_gram(pieces, B, t))
}

# Cross-product of the block-centred (weighted) design and response.
within_gram <- function(pieces, B, t) {
  G <- matrix(0, t + 1, t + 1)
  for (x in pieces) {
    V <- cbind(x$X[, B + seq_len(t), drop = FALSE], x$y)
    centred <- sweep(V, 2, colSums(x$w * V) / sum(x$w))
    G <- G + crossprod(centred, x$w * centred)
  }
  G
}

# Cost of the validated interval kernels next to R's plain floating-point
# operations on the same data: an outward-rounded dot product of two
# vectors of 1e6 against crossprod(x, y) and sum(x * y), and an interval
# matrix product of two 200 x 200 point matrices against %*%.
#
# Run from the package root with vask installed, for example
#   Rscript bench/interval.R
library(bench)

iv_dot <- vask:::C_gmm_iv_dot
iv_mat_product <- vask:::C_gmm_iv_mat_product

set.seed(1)
x <- runif(1e6, -1, 1)
y <- runif(1e6, -1, 1)
A <- matrix(runif(200 * 200, -1, 1), 200, 200)
B <- matrix(runif(200 * 200, -1, 1), 200, 200)

# The plain result must lie inside the enclosure for the comparison to be
# between two computations of the same quantity.
dot <- .Call(iv_dot, x, y, NULL)
stopifnot(dot[1] <= sum(x * y), sum(x * y) <= dot[2])
prod <- .Call(iv_mat_product, A, A, B, B, NULL)
stopifnot(all(prod$lo <= A %*% B), all(A %*% B <= prod$hi))

timings <- rbind(
  bench::mark(
    `C_gmm_iv_dot (n = 1e6)` = .Call(iv_dot, x, y, NULL),
    `crossprod(x, y) (n = 1e6)` = crossprod(x, y),
    `sum(x * y) (n = 1e6)` = sum(x * y),
    check = FALSE, min_iterations = 20
  ),
  bench::mark(
    `C_gmm_iv_mat_product (200 x 200)` = .Call(iv_mat_product, A, A, B, B, NULL),
    `A %*% B (200 x 200)` = A %*% B,
    check = FALSE, min_iterations = 10
  )
)

# Each kernel's time over the time of the plain R computation of the same
# quantity, by medians and by minima (the minima are the steadier figure on
# a machine shared with other work).
ratio <- function(kernel, plain) {
  sprintf("%.1fx (median), %.1fx (min)",
          as.numeric(timings$median[kernel]) / as.numeric(timings$median[plain]),
          as.numeric(timings$min[kernel]) / as.numeric(timings$min[plain]))
}
table <- data.frame(
  operation = as.character(timings$expression),
  min = format(timings$min),
  median = format(timings$median),
  mem_alloc = format(timings$mem_alloc)
)
print(table, row.names = FALSE, right = FALSE)
cat("\nC_gmm_iv_dot / crossprod(x, y):        ", ratio(1, 2), "\n")
cat("C_gmm_iv_dot / sum(x * y):             ", ratio(1, 3), "\n")
cat("C_gmm_iv_mat_product / A %*% B:        ", ratio(4, 5), "\n")

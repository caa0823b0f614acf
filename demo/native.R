# The native core of vask: its verified arithmetic backend and a few routines.
status <- .Call(vask:::C_gmm_native_status)
str(status)

# One directed step either way from 1: the neighbouring binary64 values.
up <- .Call(vask:::C_gmm_next, 1, TRUE)
down <- .Call(vask:::C_gmm_next, 1, FALSE)
sprintf("%.17g < 1 < %.17g", down, up)

# Refusals are classed conditions that a handler can pick by kind.
tryCatch(.Call(vask:::C_gmm_next, NA_real_, TRUE),
         vask_gmm_accuracy_error = function(e) conditionMessage(e))

# A certified enclosure of a dot product: the exact real value lies inside.
set.seed(1)
x <- rnorm(1e5)
y <- rnorm(1e5)
enclosure <- .Call(vask:::C_gmm_iv_dot, x, y, NULL)
sprintf("exact dot product in [%.17g, %.17g]; R's rounded sum: %.17g",
        enclosure[1], enclosure[2], sum(x * y))

# A weighted logistic propensity fit beside R's own glm.
n <- 2000
X <- cbind(intercept = 1, z1 = rnorm(n), z2 = runif(n))
d <- rbinom(n, 1, plogis(X %*% c(-0.3, 0.8, -0.5)))
wt <- runif(n, 0.5, 2)
fit <- .Call(vask:::C_vask_ipw_glm_fit, X, as.double(d), wt, c(1e-10, 50))
rbind(native = fit$beta,
      glm = coef(suppressWarnings(glm(d ~ X - 1, family = binomial(),
                                      weights = wt))))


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

# Every cp08 routine answers any argument with a result or a classed
# refusal: never a crash, never a plain R error.

test_that("each argument replaced by a hostile value gives a result or a refusal", {
  calls <- hostile_valid_calls()
  for (routine in names(calls)) {
    expect_identical(hostile_outcome(routine, calls[[routine]]), "returned",
                     info = routine)
    expect_identical(hostile_argument_sweep(routine, calls[[routine]]),
                     character(0))
  }
})

test_that("corrupted index and value elements give a result or a refusal", {
  calls <- hostile_valid_calls()
  for (routine in names(calls)) {
    args <- calls[[routine]]
    integers <- names(args)[vapply(args, is.integer, logical(1))]
    doubles <- setdiff(names(args)[vapply(args, is.double, logical(1))],
                       "max_matrix_entries")
    expect_identical(hostile_element_sweep(routine, args, integers, doubles),
                     character(0))
  }
})

test_that("hostile slope descriptor, slope tail and ragged block fields give a result or a refusal", {
  pool <- hostile_values()
  sweep <- function(args, path) {
    bad <- character(0)
    for (label in names(pool)) {
      call_args <- hostile_set_at(args, path, pool[[label]])
      outcome <- hostile_outcome("C_gmm_cp08_or_if_chunk", call_args)
      if (!outcome %in% c("returned", "refused"))
        bad <- c(bad, paste(paste(path, collapse = "/"), label, outcome))
    }
    bad
  }
  for (ragged in c(FALSE, TRUE)) {
    args <- hostile_or_args(slope = TRUE, ragged = ragged)
    expect_identical(hostile_outcome("C_gmm_cp08_or_if_chunk", args), "returned")
    dn <- which(names(args) == "dimnames")
    paths <- c(lapply(1:10, function(e) c(dn, 1L, e)),
               lapply(1:2, function(e) c(dn, 1L, 1L, e)),
               lapply(1:2, function(e) c(dn, 1L, 10L, e)))
    if (ragged) paths <- c(paths, lapply(1:3, function(e) c(which(names(args) == "blk"), e)))
    for (path in paths) expect_identical(sweep(args, path), character(0))
  }
  args <- hostile_or_args(ragged = TRUE)
  for (field in 1:2) {
    for (at in seq_along(args$blk[[field]])) {
      for (v in hostile_indices(3L)) {
        call_args <- args
        call_args$blk[[field]][at] <- v
        expect_true(hostile_outcome("C_gmm_cp08_or_if_chunk", call_args) %in%
                      c("returned", "refused"))
      }
    }
  }
})

test_that("date starts near the integer maximum and observations beyond y are missing data", {
  calls <- hostile_valid_calls()
  slot_routines <- c("C_gmm_cp08_pair_rows", "C_gmm_cp08_support_chunk",
                     "C_gmm_cp08_fit_pass1", "C_gmm_cp08_fit_pass2",
                     "C_gmm_cp08_or_if_chunk")
  for (routine in slot_routines) {
    args <- calls[[routine]]
    args$date_start[] <- .Machine$integer.max - 1L
    expect_identical(cp08_call(routine, args)$status[1], 1L, info = routine)
    args <- calls[[routine]]
    args$post_obs_index[] <- length(args$y) + 1L
    expect_identical(cp08_call(routine, args)$status[1], 2L, info = routine)
  }
})

test_that("a validator that rewrites the walked inputs in place cannot change what the walk reads", {
  fired <- fit1_fired_setup()
  p <- fired$panel
  args <- fired$args
  expected <- fired$expected

  # the validator's environment holds the only reference to each input it
  # overwrites, so R would let it modify them in place
  env <- new.env()
  for (name in c("cohort_order", "a_index", "sup", "Z_a", "w")) {
    assign(name, args[[name]] + 0L * args[[name]], envir = env)
  }
  calls <- 0L
  rewrite <- function(k) {
    calls <<- calls + 1L
    evalq({
      cohort_order[] <- 1000000L
      a_index[] <- -7L
      sup[] <- .Machine$integer.max
      Z_a[] <- NaN
      w[] <- Inf
    }, env)
    NULL
  }
  got <- with(env, .Call(vask:::C_gmm_cp08_fit_pass1, args$y, args$date_start,
    args$post_a_index, args$post_obs_index, cohort_order, a_index, w, Z_a,
    sup, args$cols, args$ystar_w, args$ctl, args$long_double, NULL, rewrite))
  expect_identical(calls, 1L)
  expect_identical(env$cohort_order, rep(1000000L, length(p$cohort_order)))
  expect_identical(got, expected)
})

test_that("a chunk length beyond every support needs no buffer beyond the longest support", {
  skip_on_os("windows")
  skip_if_not(nzchar(Sys.which("bash")))
  args <- hostile_valid_calls()$C_gmm_cp08_fit_pass1
  expected <- cp08_call("C_gmm_cp08_fit_pass1", args)
  args$ctl[2] <- .Machine$integer.max
  got <- cp08_call("C_gmm_cp08_fit_pass1", args)
  expect_identical(got$sums, expected$sums)
  expect_identical(got$counts[1:2], expected$counts[1:2])
  expect_identical(got$counts[3], 4)

  # with 4 GB of address space, a buffer of 2^31 - 1 differences (16 GB)
  # cannot be had
  skip_under_sanitizer(paste("a process limited to 4 GB of address space cannot",
                             "map the AddressSanitizer shadow memory"))
  script <- tempfile(fileext = ".R")
  writeLines(c(
    sprintf("sys.source(%s, envir = globalenv())",
            deparse(normalizePath(test_path("helper-cp08.R")))),
    sprintf("sys.source(%s, envir = globalenv())",
            deparse(normalizePath(test_path("helper-cp08-hostile.R")))),
    "args <- hostile_valid_calls()$C_gmm_cp08_fit_pass1",
    "args$ctl[2] <- .Machine$integer.max",
    "r <- tryCatch(cp08_call('C_gmm_cp08_fit_pass1', args), error = conditionMessage)",
    "cat(if (is.list(r)) identical(r$status, integer(4)) else r)"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("bash", c("-c", shQuote(sprintf(
    "ulimit -v 4000000; R_LIBS=%s %s %s",
    shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript),
    shQuote(script)))), stdout = TRUE, stderr = FALSE)
  expect_identical(out, "TRUE")
})

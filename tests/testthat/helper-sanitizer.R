# The sanitizer stage of CI (.ci/sanitize) runs the suite against a build
# instrumented with AddressSanitizer and UBSan and sets VASK_SANITIZER=1.
under_sanitizer <- function() identical(Sys.getenv("VASK_SANITIZER"), "1")

# Skips a test that cannot run under the sanitizer runtime, saying why.
skip_under_sanitizer <- function(why) {
  testthat::skip_if(under_sanitizer(), paste("under the sanitizers:", why))
}

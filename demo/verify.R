# Sealing a retained object, checking it by identity, and laying out a long
# panel for the chunk kernels.
seal <- function(x, name) .Call(vask:::C_vask_fast_seal, x, name)
verify <- function(mode, obj = NULL, value = NULL, q = NULL, r = NULL)
  .Call(vask:::C_vask_verify_fast, mode, obj, value, q, r)

# A sealed list points at itself through its `ref` environment; any change
# made in R yields a copy that the seal no longer points at.
plan <- seal(list(kind = "demo_plan", links = c("att_3", "att_4")), "demo_plan")
verify(8L, plan, "demo_plan")
changed <- plan
changed$links <- c("att_3", "att_4")   # equal contents, a new object
verify(8L, changed, "demo_plan")

# A small unbalanced long panel, sorted by unit: recode it (mode 10) and lay
# out its observed rows and postings (mode 11).
panel <- data.frame(id = c(11L, 11L, 11L, 12L, 13L, 13L, 14L, 14L),
                    time = c(1, 2, 3, 2, 1, 3, 1, 2),
                    y = c(1.0, 1.4, 2.1, 0.7, NA, 3.3, 0.2, 0.9),
                    group = c(3, 3, 3, 0, 0, 0, 2, 2))
rec <- verify(10L, as.list(panel), NULL, NULL, NULL)
rec[c("unit_id", "g_unit_int", "n_obs_unit", "calendar")]
lay <- verify(11L, rec$pos_unit, rec$tt_d, rec$y_ord,
              list(rec$g_ord, length(rec$first), rec$calendar))
lay[c("unit_to_a", "date_start", "date_end", "post_a_index", "post_obs_index")]

# The outcome difference y(2) - y(1) of every A-unit with both dates, read
# from the postings by binary search within each date's block.
s <- 1L
t <- 2L
pairs <- .Call(vask:::C_gmm_cp08_sparse_pair_rows, seq_along(lay$a_unit_index),
               lay$post_a_index, lay$post_obs_index,
               c(lay$date_start[s], lay$date_end[s], lay$date_start[t], lay$date_end[t]),
               TRUE, NULL)
data.frame(unit = rec$unit_id[lay$a_unit_index[pairs$obs]],
           dy = lay$oy[pairs$pos_t] - lay$oy[pairs$pos_s])

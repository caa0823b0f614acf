// Payload accounting: the size of an R object tree in entries, the unit of
// the allocation budget, independent of R's object headers.
//
// C_gmm_cp08_payload measures any object (length methods of classed ones
// apply); C_gmm_cp04_diagnostic_fields sums selected fields of a list when
// each is a plain data tree; C_vask_point_payload_budget measures a plain
// tree (data frames and the package's own classes allowed) against entry
// and work limits.
#include "panel/panel.h"

#include <cmath>
#include <cstring>

namespace {

// Counts are summed as uint64 but reported as doubles. Capping every total at 2^53 - 1 keeps it
// exactly representable.
constexpr uint64_t kMaxCount = 9007199254740991ULL;  // 2^53 - 1
constexpr double kMaxCountDouble = 9007199254740991.0;

// ---- shared rules ----------------------------------------------------------

// Bytes of a CHARSXP entry, halved and rounded up.
uint64_t half_up(uint64_t bytes) { return bytes / 2 + bytes % 2; }

bool is_pairlist_like(SEXP v) {
  return TYPEOF(v) == LISTSXP || TYPEOF(v) == LANGSXP || TYPEOF(v) == DOTSXP;
}

// The walk stops at the first CDR that is not a pairlist-like cell, so a dotted tail is not
// scanned for tags.
bool has_tagged_cell(SEXP v) {
  if (!is_pairlist_like(v)) return false;
  for (SEXP cell = v; cell != R_NilValue && is_pairlist_like(cell);
       cell = CDR(cell))
    if (TYPEOF(TAG(cell)) == SYMSXP) return true;
  return false;
}

// Row names in R's compact form c(NA, n): true, with |n| rows (0 for NA).
bool compact_row_names(SEXP value, uint64_t *rows) {
  // Factors, ALTREP vectors and any integer vector not of length 2 are not treated as compact row
  // names, even when the first element is NA.
  if (TYPEOF(value) != INTSXP || Rf_inherits(value, "factor") ||
      XLENGTH(value) != 2 || ALTREP(value))
    return false;
  const int *v = INTEGER(value);
  if (v[0] != NA_INTEGER) return false;
  // Example: c(NA, -3L) gives 3 rows, c(NA, 3L) also 3, and c(NA, NA) gives 0.
  const int n = v[1];
  *rows = n == NA_INTEGER ? 0 : static_cast<uint64_t>(n < 0 ? -(int64_t)n : n);
  return true;
}

// A one-dimensional array: integer `dim` of length 1.
bool one_dimensional(SEXP v) {
  SEXP dim = Rf_getAttrib(v, R_DimSymbol);
  return TYPEOF(dim) == INTSXP && XLENGTH(dim) == 1;
}

// A 1-d array whose names are the first element of a non-empty dimnames
// list.
bool names_from_dimnames(SEXP v) {
  if (!one_dimensional(v)) return false;
  SEXP dimnames = Rf_getAttrib(v, R_DimNamesSymbol);
  return TYPEOF(dimnames) == VECSXP && XLENGTH(dimnames) > 0;
}

// ---- entry accounting (raising) ----------------------------------------------

struct EntryState {
  // Summed entries, including 8 for each counted object or attribute list header.
  uint64_t entries;
  // Raw byte lengths of the counted texts, kept beside the halved entry charge.
  uint64_t char_bytes;
  // Number of visit calls so far; it drives poll_interrupt.
  uint64_t visits;
  SEXP env;  // where length() of classed values is evaluated
};

// The limit is checked as amount > kMaxCount - *sum so that the unsigned addition can never wrap
// before the test. Example: with sum at kMaxCount - 2, adding 3 raises the bound error.
void add_count(uint64_t *sum, uint64_t amount) {
  if (amount > kMaxCount - *sum)
    raise_condition(
        0, "Payload count overflows exact IEEE binary64 integer range (2^53 - 1).",
        VASK_BOUND_ERROR);
  *sum += amount;
}

[[noreturn]] void raise_invalid_length() {
  raise_condition(
      0, "A `length()` method returned an invalid count during payload accounting.",
      VASK_BOUND_ERROR);
}

// R's length() of a classed value, called on the quoted value so that it
// is not evaluated again. A negative count is as invalid as a fractional
// one: it would wrap the unsigned entry count.
uint64_t object_length(SEXP v, const EntryState &state) {
  // Both calls are protected because Rf_lang2 allocates. The length method is looked up from
  // state.env, so classed values dispatch as they would in the caller.
  SEXP quoted = PROTECT(Rf_lang2(R_QuoteSymbol, v));
  SEXP call = PROTECT(Rf_lang2(Rf_install("length"), quoted));
  SEXP n = Rf_eval(call, state.env);
  UNPROTECT(2);
  // Only a length-1 integer or double counts. Example: 4 and 4.0 give 4, while 3.5, -1, NA, Inf or
  // a length-2 result raise.
  if (TYPEOF(n) == INTSXP && XLENGTH(n) == 1) {
    const int value = INTEGER(n)[0];
    if (value == NA_INTEGER || value < 0) raise_invalid_length();
    return static_cast<uint64_t>(value);
  }
  if (TYPEOF(n) == REALSXP && XLENGTH(n) == 1) {
    const double value = REAL(n)[0];
    if (!std::isfinite(value) || value != std::floor(value) || value < 0 ||
        value > kMaxCountDouble)
      raise_invalid_length();
    return static_cast<uint64_t>(value);
  }
  raise_invalid_length();
}

void visit(SEXP v, bool count_attributes, EntryState *state);

// A tagged pairlist's tags stand for its names: q cells and the tag texts.
void count_tags(SEXP v, EntryState *state) {
  // Every cell is counted, tagged or not, plus 8 for the names header and half of each tag's byte
  // length rounded up. Example: three cells tagged "ab", untagged and "xyz" give 3 + 8 + 1 + 2 =
  // 14 entries and 5 char bytes.
  uint64_t cells = 0, halves = 0, bytes = 0;
  for (SEXP cell = v; cell != R_NilValue && is_pairlist_like(cell);
       cell = CDR(cell)) {
    ++cells;
    if (TYPEOF(TAG(cell)) != SYMSXP) continue;
    const uint64_t length = static_cast<uint64_t>(LENGTH(PRINTNAME(TAG(cell))));
    halves += half_up(length);
    bytes += length;
  }
  add_count(&state->entries, cells);
  add_count(&state->entries, 8);
  add_count(&state->entries, halves);
  add_count(&state->char_bytes, bytes);
}

void count_attributes_of(SEXP v, EntryState *state) {
  const bool tagged = has_tagged_cell(v);
  const uint64_t k = static_cast<uint64_t>(Rf_length(ATTRIB(v)));
  if (k == 0 && !tagged) return;
  add_count(&state->entries, k + (tagged ? 1 : 0) + 8);
  if (tagged) count_tags(v, state);
  for (SEXP a = ATTRIB(v); a != R_NilValue; a = CDR(a)) {
    SEXP tag = TAG(a), value = CAR(a);
    uint64_t rows = 0;
    // Compact row names are charged as the rows they stand for plus 8, not as the two stored
    // integers. Example: c(NA, -100L) adds 108 entries.
    if (tag == R_RowNamesSymbol && compact_row_names(value, &rows)) {
      add_count(&state->entries, rows);
      add_count(&state->entries, 8);
    } else if (tag == R_NamesSymbol && is_pairlist_like(v)) {
      // counted with the tags
    } else if (tag == R_NamesSymbol && names_from_dimnames(v)) {
      // For a 1-d array with dimnames, the names come from the first dimnames element, which is
      // visited in place of the names attribute.
      visit(VECTOR_ELT(Rf_getAttrib(v, R_DimNamesSymbol), 0), true, state);
    } else {
      visit(value, true, state);
    }
  }
}

void visit(SEXP v, bool count_attributes, EntryState *state) {
  // Guards the recursion through nested lists and attributes, raising an R error before the C
  // stack runs out.
  R_CheckStack();
  state->visits += 1;
  poll_interrupt(state->visits);
  // NULL and environments add no entries and are not descended into. They still count as a visit.
  if (v == R_NilValue || TYPEOF(v) == ENVSXP) return;
  // A classed object is measured by its length() method, anything else by its stored length.
  // Either way 8 more entries are added for the header.
  const uint64_t length = OBJECT(v) ? object_length(v, *state)
                                    : static_cast<uint64_t>(Rf_xlength(v));
  add_count(&state->entries, length);
  add_count(&state->entries, 8);
  switch (TYPEOF(v)) {
    // Each non-NA text adds half its byte length rounded up. An NA string adds only its slot in
    // the vector length.
    case STRSXP: {
      const R_xlen_t n = XLENGTH(v);
      for (R_xlen_t i = 0; i < n; ++i) {
        SEXP s = STRING_ELT(v, i);
        if (s != NA_STRING) {
          const uint64_t bytes = static_cast<uint64_t>(LENGTH(s));
          add_count(&state->entries, half_up(bytes));
          add_count(&state->char_bytes, bytes);
        }
        poll_interrupt(static_cast<uint64_t>(i) + 1);
      }
      break;
    }
    case VECSXP:
    case EXPRSXP: {
      const R_xlen_t n = XLENGTH(v);
      for (R_xlen_t i = 0; i < n; ++i) visit(VECTOR_ELT(v, i), true, state);
      break;
    }
    case LISTSXP:
    case LANGSXP:
    case DOTSXP:
      for (SEXP cell = v; cell != R_NilValue && is_pairlist_like(cell);
           cell = CDR(cell))
        visit(CAR(cell), true, state);
      break;
    default:
      break;
  }
  // Attributes are counted after the contents. Only the root's flag can be false, since every
  // nested visit passes true.
  if (count_attributes) count_attributes_of(v, state);
}

SEXP entry_pair(const EntryState &state) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  REAL(out)[0] = static_cast<double>(state.entries);
  REAL(out)[1] = static_cast<double>(state.char_bytes);
  SET_STRING_ELT(names, 0, Rf_mkChar("entries"));
  SET_STRING_ELT(names, 1, Rf_mkChar("char_bytes"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// The top-level attribute flag: TRUE or FALSE as given; anything else is
// decided by R's own `if (flag && has) TRUE else FALSE`, errors included.
bool top_level_attributes(SEXP x, SEXP flag, SEXP env) {
  // A literal TRUE or FALSE decides at once. A logical NA falls through to R's evaluation below.
  if (TYPEOF(flag) == LGLSXP && XLENGTH(flag) == 1) {
    const int value = LOGICAL(flag)[0];
    if (value == TRUE) return true;
    if (value == FALSE) return false;
  }
  // Example: flag NA with no attributes evaluates NA && FALSE, which is FALSE, so the top-level
  // attributes are skipped.
  const bool has = ATTRIB(x) != R_NilValue || has_tagged_cell(x);
  SEXP quoted = PROTECT(Rf_lang2(R_QuoteSymbol, flag));
  SEXP has_value = PROTECT(Rf_ScalarLogical(has ? TRUE : FALSE));
  SEXP condition = PROTECT(Rf_lang3(Rf_install("&&"), quoted, has_value));
  SEXP yes = PROTECT(Rf_ScalarLogical(TRUE));
  SEXP no = PROTECT(Rf_ScalarLogical(FALSE));
  SEXP call = PROTECT(Rf_lang4(Rf_install("if"), condition, yes, no));
  // Any error raised by evaluating the condition propagates to the caller as an R error.
  SEXP decided = Rf_eval(call, env);
  UNPROTECT(6);
  return TYPEOF(decided) == LGLSXP && XLENGTH(decided) == 1 &&
         LOGICAL(decided)[0] == TRUE;
}

// ---- plain trees (the diagnostic fields) -------------------------------------

constexpr int kPlainTreeDepth = 32;
// Bounds on the field checks: nesting beyond 32 levels or more than 65536 visits, attribute lists
// counted once each, fails the check.
constexpr int64_t kPlainTreeVisits = 65536;

bool plain_type(SEXP v) {
  switch (TYPEOF(v)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
    case RAWSXP:
    case VECSXP:
      return true;
    default:
      return false;
  }
}

bool null_or_environment(SEXP v) {
  return v == R_NilValue || TYPEOF(v) == ENVSXP;
}

// Refuses a row.names attribute anywhere and names drawn from dimnames, the two cases visit
// charges differently from the stored value.
bool plain_tree(SEXP v, int depth, int64_t *visits) {
  if (depth > kPlainTreeDepth || ++*visits > kPlainTreeVisits) return false;
  if (OBJECT(v) || IS_S4_OBJECT(v) || ALTREP(v) || !plain_type(v)) return false;
  if (ATTRIB(v) != R_NilValue) {
    if (++*visits > kPlainTreeVisits) return false;
    for (SEXP a = ATTRIB(v); a != R_NilValue; a = CDR(a)) {
      if (TAG(a) == R_RowNamesSymbol) return false;
      if (TAG(a) == R_NamesSymbol && names_from_dimnames(v)) return false;
      if (!null_or_environment(CAR(a)) && !plain_tree(CAR(a), depth + 1, visits))
        return false;
    }
  }
  if (TYPEOF(v) == VECSXP) {
    const R_xlen_t n = XLENGTH(v);
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP element = VECTOR_ELT(v, i);
      if (!null_or_environment(element) && !plain_tree(element, depth + 1, visits))
        return false;
    }
  }
  return true;
}

// A character vector of plain ASCII texts (bytes 1..127), not NA, not
// classed, deferred or S4; empty texts only where `allow_empty`.
bool ascii_texts(SEXP x, bool allow_empty) {
  // Any attribute at all, including names, makes the vector fail the check.
  if (TYPEOF(x) != STRSXP || OBJECT(x) || IS_S4_OBJECT(x) || ALTREP(x) ||
      ATTRIB(x) != R_NilValue)
    return false;
  const R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP s = STRING_ELT(x, i);
    if (s == NA_STRING) return false;
    const int length = LENGTH(s);
    if (length == 0 && !allow_empty) return false;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(CHAR(s));
    for (int k = 0; k < length; ++k)
      if (bytes[k] < 1 || bytes[k] > 127) return false;
  }
  return true;
}

// The first element of x named `field`, byte for byte; nullptr when none.
SEXP field_value(SEXP x, SEXP names, SEXP field) {
  // A list without names matches no field. Names are compared by byte length and then by bytes,
  // with no translation, and the first of duplicate names wins.
  if (names == R_NilValue) return nullptr;
  const char *wanted = CHAR(field);
  const size_t length = static_cast<size_t>(LENGTH(field));
  const R_xlen_t n = XLENGTH(names);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(names, i);
    if (static_cast<size_t>(LENGTH(name)) == length &&
        std::memcmp(CHAR(name), wanted, length) == 0)
      return VECTOR_ELT(x, i);
  }
  return nullptr;
}

// ---- budget walk (never raises) ------------------------------------------------

struct BudgetState {
  double entries, work, bytes, max_bytes;
  double entry_limit, work_limit;
  uint64_t visits;
};

// A charge is all or nothing: if either limit would be exceeded, both totals are left unchanged.
bool charge(BudgetState *s, double entries, double work) {
  if (s->entries + entries > s->entry_limit || s->work + work > s->work_limit)
    return false;
  s->entries += entries;
  s->work += work;
  return true;
}

// Classes the walk accepts: data frames and the package's own.
bool walkable_class(SEXP v) {
  // Every class must be "data.frame" or begin with "vask_". An empty class vector, an NA or any
  // single other class refuses the object.
  SEXP klass = Rf_getAttrib(v, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP || XLENGTH(klass) < 1) return false;
  for (R_xlen_t i = 0; i < XLENGTH(klass); ++i) {
    SEXP c = STRING_ELT(klass, i);
    if (c == NA_STRING) return false;
    const char *text = CHAR(c);
    if (std::strcmp(text, "data.frame") != 0 && std::strncmp(text, "vask_", 5) != 0)
      return false;
  }
  return true;
}

// Each object is charged its length plus 8 entries and 64 work per entry. Example: a length-10
// double vector charges 18 entries and 1152 work.
bool walk(SEXP v, int depth, BudgetState *s) {
  s->visits += 1;
  poll_interrupt(s->visits);
  // Any object at depth 13 or deeper is refused. List elements sit one level down and attribute
  // values two levels down.
  if (depth >= 13 || ALTREP(v)) return false;
  if (IS_S4_OBJECT(v) || (OBJECT(v) && !walkable_class(v))) return false;
  if (!plain_type(v)) return false;
  const double n = static_cast<double>(XLENGTH(v));
  if (!charge(s, n + 8, 64 * (n + 8))) return false;

  if (ATTRIB(v) != R_NilValue) {
    // An object with attributes is refused at depth 12, as are all 1-d arrays.
    if (depth == 12 || one_dimensional(v)) return false;
    double k = 0;
    for (SEXP a = ATTRIB(v); a != R_NilValue; a = CDR(a)) {
      // Any attribute whose tag is not a symbol refuses the whole walk.
      if (TYPEOF(TAG(a)) != SYMSXP) return false;
      k += 1;
    }
    if (!charge(s, k + 8, 64 * (k + 8))) return false;
    for (SEXP a = ATTRIB(v); a != R_NilValue; a = CDR(a)) {
      uint64_t rows = 0;
      if (TAG(a) == R_RowNamesSymbol && compact_row_names(CAR(a), &rows)) {
        const double r = static_cast<double>(rows);
        // Compact row names are charged as rows plus 8 and are accepted only at depth 10 or less.
        if (depth > 10 || !charge(s, r + 8, 64 * (r + 8))) return false;
      } else if (!null_or_environment(CAR(a)) && !walk(CAR(a), depth + 2, s)) {
        return false;
      }
    }
  }
  if (TYPEOF(v) == VECSXP) {
    const R_xlen_t count = XLENGTH(v);
    for (R_xlen_t i = 0; i < count; ++i) {
      SEXP element = VECTOR_ELT(v, i);
      if (!null_or_environment(element) && !walk(element, depth + 1, s))
        return false;
    }
  } else if (TYPEOF(v) == STRSXP) {
    const R_xlen_t count = XLENGTH(v);
    for (R_xlen_t i = 0; i < count; ++i) {
      SEXP text = STRING_ELT(v, i);
      // Each text is charged half its bytes rounded up as entries and 16 work per byte. Example:
      // "hello" (5 bytes) charges 3 entries and 80 work.
      const double bytes = text == NA_STRING ? 0 : LENGTH(text);
      if (s->bytes + bytes > kMaxCountDouble) return false;
      s->bytes += bytes;
      if (bytes > s->max_bytes) s->max_bytes = bytes;
      if (!charge(s, std::ceil(bytes / 2), 16 * bytes)) return false;
    }
  }
  return true;
}

SEXP point_payload_budget(SEXP x, SEXP max_entries, SEXP max_work) {
  double entry_limit = 0, work_limit = 0;
  // A limit that is not a readable real scalar or is not finite yields NULL rather than an error.
  if (!read_real_scalar(max_entries, &entry_limit) ||
      !read_real_scalar(max_work, &work_limit) || !std::isfinite(entry_limit) ||
      !std::isfinite(work_limit))
    return R_NilValue;
  // Work starts at 128, and both limits are capped at 2^53 - 1.
  BudgetState s = {0, 128, 0, 0,
                   entry_limit < kMaxCountDouble ? entry_limit : kMaxCountDouble,
                   work_limit < kMaxCountDouble ? work_limit : kMaxCountDouble, 0};
  // NULL or an environment is not walked, so it reports zero entries and the initial 128 work.
  if (!null_or_environment(x) && !walk(x, 0, &s)) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char *labels[] = {"entries", "work", "bytes", "max_bytes"};
  const double values[] = {s.entries, s.work, s.bytes, s.max_bytes};
  for (int k = 0; k < 4; ++k) {
    SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    SET_VECTOR_ELT(out, k, Rf_ScalarReal(values[k]));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

}  // namespace

// Unlike the other two routines, a wrong environment raises the bound error instead of returning
// NULL.
extern "C" SEXP C_gmm_cp08_payload(SEXP x, SEXP flag, SEXP env) {
  enter_validated_routine();
  if (TYPEOF(env) != ENVSXP)
    raise_condition(0, "Payload accounting requires its R call environment.",
                    VASK_BOUND_ERROR);
  EntryState state = {0, 0, 0, env};
  visit(x, top_level_attributes(x, flag, env), &state);
  return entry_pair(state);
}

extern "C" SEXP C_gmm_cp04_diagnostic_fields(SEXP x, SEXP fields, SEXP env) {
  // Any malformed input here returns NULL and does not raise.
  if (TYPEOF(x) != VECSXP || OBJECT(x) || IS_S4_OBJECT(x) || ALTREP(x) ||
      TYPEOF(env) != ENVSXP)
    return R_NilValue;
  if (!ascii_texts(fields, false)) return R_NilValue;
  const R_xlen_t n_fields = XLENGTH(fields);
  // The cap of 128 fields matches the size of the matched array.
  if (n_fields < 1 || n_fields > 128) return R_NilValue;
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (names != R_NilValue &&
      (!ascii_texts(names, true) || XLENGTH(names) != XLENGTH(x)))
    return R_NilValue;

  SEXP matched[128];
  for (R_xlen_t f = 0; f < n_fields; ++f) {
    matched[f] = field_value(x, names, STRING_ELT(fields, f));
    // A missing field is skipped. A field holding NULL or an environment skips the plain-tree
    // check, but it is still visited below and adds nothing.
    if (matched[f] == nullptr || null_or_environment(matched[f])) continue;
    int64_t visits = 0;
    if (!plain_tree(matched[f], 1, &visits)) return R_NilValue;
  }
  R_CheckUserInterrupt();
  check_fp_environment();

  uint64_t total = 0;
  for (R_xlen_t f = 0; f < n_fields; ++f) {
    if (matched[f] == nullptr) continue;
    EntryState state = {0, 0, 0, env};
    visit(matched[f], true, &state);
    // Overflow across fields returns NULL, while overflow inside one field still raises through
    // add_count.
    if (state.entries > kMaxCount - total) return R_NilValue;
    total += state.entries;
  }
  return Rf_ScalarReal(static_cast<double>(total));
}

extern "C" SEXP C_vask_point_payload_budget(SEXP x, SEXP max_entries,
                                            SEXP max_work) {
  // Restoring the mark releases anything allocated with R_alloc during the walk, on the NULL path
  // and the result path alike.
  const void *mark = vmaxget();
  SEXP result = point_payload_budget(x, max_entries, max_work);
  vmaxset(mark);
  return result;
}

// C_vask_num_id_tracker: an insert-and-verify registry of numeric
// identifiers, compared by their binary64 bit patterns, held in an R list
// (stored values, open-addressing slot table, meta) that the routine updates
// in place.
//
// The state is plain data whose meaning is the same on every platform: the
// stored values are written as little-endian bit patterns, and the slot of
// an identifier follows from its bit pattern alone (SplitMix64 finalizer),
// never from an address or the standard library's hash. A state is verified
// before every use, so a tampered or foreign one is refused instead of
// steering reads or writes outside its vectors.
#include "panel/panel.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kMinSlots = 16;
constexpr int64_t kMaxSlots = int64_t{1} << 29;
constexpr double kMaxPlainInteger = 9007199254740991.0;  // 2^53 - 1

enum Operation { kCreate = 0, kInsert, kVerifyRange, kVerifyPrefix, kFormat,
                 kCheckDistinct };

uint64_t bits_of(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double double_of(uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

// The smallest power of two >= 2 * capacity, at least 16; 0 when it would
// pass 2^29 (the table must stay at most half full).
int64_t slots_for(int64_t capacity) {
  if (capacity < 1 || capacity > kMaxSlots / 2) return 0;
  int64_t slots = kMinSlots;
  while (slots < 2 * capacity) slots *= 2;
  return slots;
}

struct Tracker {
  SEXP list, stored_raw, slots_vec, meta_vec;
  Rbyte *stored;  // capacity x 8 bytes, little-endian bit patterns
  int *slot;      // 0 empty, else a 1-based stored position
  int *meta;      // capacity, duplicate-seen flag
  int64_t capacity;
  int64_t slots;  // a power of two
};

uint64_t load(const Tracker &t, int64_t position) {
  const Rbyte *p = t.stored + 8 * position;
  uint64_t bits = 0;
  for (int b = 7; b >= 0; --b) bits = (bits << 8) | p[b];
  return bits;
}

void store(const Tracker &t, int64_t position, uint64_t bits) {
  Rbyte *p = t.stored + 8 * position;
  for (int b = 0; b < 8; ++b) p[b] = static_cast<Rbyte>(bits >> (8 * b));
}

bool read_state(SEXP state, Tracker *t) {
  if (TYPEOF(state) != VECSXP || XLENGTH(state) != 3) return false;
  t->list = state;
  t->stored_raw = VECTOR_ELT(state, 0);
  t->slots_vec = VECTOR_ELT(state, 1);
  t->meta_vec = VECTOR_ELT(state, 2);
  if (TYPEOF(t->stored_raw) != RAWSXP || TYPEOF(t->slots_vec) != INTSXP ||
      TYPEOF(t->meta_vec) != INTSXP || XLENGTH(t->meta_vec) != 2)
    return false;
  if (ALTREP(t->stored_raw) || ALTREP(t->slots_vec) || ALTREP(t->meta_vec))
    return false;
  t->meta = INTEGER(t->meta_vec);
  const int capacity = t->meta[0];
  if (capacity == NA_INTEGER || capacity < 1) return false;
  if (t->meta[1] != 0 && t->meta[1] != 1) return false;
  t->capacity = capacity;
  t->slots = slots_for(t->capacity);
  if (t->slots == 0 || XLENGTH(t->slots_vec) != t->slots ||
      XLENGTH(t->stored_raw) != 8 * t->capacity)
    return false;
  t->stored = RAW(t->stored_raw);
  t->slot = INTEGER(t->slots_vec);
  return true;
}

bool writable(const Tracker &t) {
  return writable_in_place(t.list) && writable_in_place(t.stored_raw) &&
         writable_in_place(t.slots_vec) && writable_in_place(t.meta_vec);
}

// Identifiers given by the caller: a non-object integer or double vector
// without `dim`, of exactly n elements, none NA or non-finite.
struct Ids {
  const int *ints;
  const double *doubles;
  int64_t n;
  uint64_t bits(int64_t i) const {
    return bits_of(ints != nullptr ? static_cast<double>(ints[i]) : doubles[i]);
  }
  double value(int64_t i) const {
    return ints != nullptr ? static_cast<double>(ints[i]) : doubles[i];
  }
};

bool read_ids(SEXP x, int64_t n, Ids *ids) {
  if (OBJECT(x) || (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)) return false;
  if (Rf_getAttrib(x, R_DimSymbol) != R_NilValue || XLENGTH(x) != n)
    return false;
  ids->n = n;
  ids->ints = nullptr;
  ids->doubles = nullptr;
  if (TYPEOF(x) == INTSXP) {
    ids->ints = ints_or_null(x);
    if (ids->ints == nullptr) return false;
    for (int64_t i = 0; i < n; ++i)
      if (ids->ints[i] == NA_INTEGER) return false;
  } else {
    ids->doubles = doubles_or_null(x);
    if (ids->doubles == nullptr) return false;
    for (int64_t i = 0; i < n; ++i)
      if (!std::isfinite(ids->doubles[i])) return false;
  }
  return true;
}

bool same_ids(const Ids &a, const Ids &b) {
  for (int64_t i = 0; i < a.n; ++i)
    if (a.bits(i) != b.bits(i)) return false;
  return true;
}

// Values the routine reads must not share storage with the state it writes.
bool apart(const Tracker &t, SEXP x) {
  return !storage_overlaps(t.stored_raw, x) && !storage_overlaps(t.slots_vec, x) &&
         !storage_overlaps(t.meta_vec, x);
}

// (offset, count) as an integer or integral double pair.
bool read_range(SEXP x, int64_t capacity, int64_t *offset, int64_t *count) {
  int64_t v[2];
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) return false;
  if (XLENGTH(x) != 2) return false;
  if (TYPEOF(x) == INTSXP) {
    for (int k = 0; k < 2; ++k) {
      if (INTEGER(x)[k] == NA_INTEGER) return false;
      v[k] = INTEGER(x)[k];
    }
  } else if (TYPEOF(x) == REALSXP) {
    for (int k = 0; k < 2; ++k) {
      const double d = REAL(x)[k];
      if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 2147483647.0)
        return false;
      v[k] = static_cast<int64_t>(d);
    }
  } else {
    return false;
  }
  *offset = v[0];
  *count = v[1];
  return *offset >= 0 && *count > 0 && *offset + *count <= capacity;
}

enum ProbeResult { kProbeFound, kProbeEmpty, kProbeCorrupt };

// Walks the probe sequence of `bits`; *at is the slot where it ended. A
// slot naming no stored position, or a table without an empty slot on the
// way, is corruption.
ProbeResult probe(const Tracker &t, uint64_t bits, int64_t *at) {
  const uint64_t mask = static_cast<uint64_t>(t.slots) - 1;
  uint64_t h = mix(bits) & mask;
  for (int64_t step = 0; step < t.slots; ++step, h = (h + 1) & mask) {
    const int entry = t.slot[h];
    *at = static_cast<int64_t>(h);
    if (entry == 0) return kProbeEmpty;
    if (entry < 0 || entry > t.capacity) return kProbeCorrupt;
    if (load(t, entry - 1) == bits) return kProbeFound;
  }
  return kProbeCorrupt;
}

SEXP create(SEXP a3, int *held) {
  int64_t capacity = 0;
  if (!read_scalar_count(a3, &capacity)) return R_NilValue;
  const int64_t slots = slots_for(capacity);
  if (slots == 0) return R_NilValue;
  SEXP stored = alloc_vector_or_null(RAWSXP, 8 * capacity);
  if (stored == R_NilValue) return R_NilValue;
  PROTECT(stored);
  ++*held;
  SEXP table = alloc_vector_or_null(INTSXP, slots);
  if (table == R_NilValue) return R_NilValue;
  PROTECT(table);
  ++*held;
  std::memset(RAW(stored), 0, static_cast<size_t>(8 * capacity));
  std::memset(INTEGER(table), 0, static_cast<size_t>(slots) * sizeof(int));
  SEXP meta = PROTECT(Rf_allocVector(INTSXP, 2));
  SEXP state = PROTECT(Rf_allocVector(VECSXP, 3));
  *held += 2;
  INTEGER(meta)[0] = static_cast<int>(capacity);
  INTEGER(meta)[1] = 0;
  SET_VECTOR_ELT(state, 0, stored);
  SET_VECTOR_ELT(state, 1, table);
  SET_VECTOR_ELT(state, 2, meta);
  return state;
}

// The stored range (offset, count) of a3 and the identifiers `values` of
// that count; a4, when given, must repeat them bit for bit.
bool read_stored_range(const Tracker &t, SEXP values, SEXP a3, SEXP a4,
                       int64_t *offset, Ids *ids) {
  int64_t n = 0;
  Ids again;
  if (!read_range(a3, t.capacity, offset, &n) || !read_ids(values, n, ids))
    return false;
  return a4 == R_NilValue || (read_ids(a4, n, &again) && same_ids(*ids, again));
}

// Stores and inserts; on corruption met half-way every write is undone, so
// a refused call leaves the state as it was.
SEXP insert(const Tracker &t, SEXP values, SEXP a3, SEXP a4, int *held) {
  int64_t offset = 0;
  Ids ids;
  if (!read_stored_range(t, values, a3, a4, &offset, &ids)) return R_NilValue;
  const int64_t n = ids.n;
  if (!writable(t) || !apart(t, values) || !apart(t, a4)) return R_NilValue;
  SEXP result = alloc_vector_or_null(LGLSXP, n);
  if (result == R_NilValue) return R_NilValue;
  PROTECT(result);
  ++*held;
  uint64_t *previous =
      static_cast<uint64_t *>(scratch_or_null(n, sizeof(uint64_t)));
  int64_t *filled =
      static_cast<int64_t *>(scratch_or_null(n, sizeof(int64_t)));
  if (previous == nullptr || filled == nullptr) return R_NilValue;
  for (int64_t i = 0; i < n; ++i) previous[i] = load(t, offset + i);
  const int previous_flag = t.meta[1];

  int *present = LOGICAL(result);
  int64_t filled_count = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint64_t bits = ids.bits(i);
    store(t, offset + i, bits);
    int64_t at = 0;
    const ProbeResult found = probe(t, bits, &at);
    if (found == kProbeCorrupt) {
      for (int64_t k = 0; k < filled_count; ++k) t.slot[filled[k]] = 0;
      for (int64_t k = 0; k <= i; ++k) store(t, offset + k, previous[k]);
      t.meta[1] = previous_flag;
      return R_NilValue;
    }
    if (found == kProbeFound) {
      present[i] = TRUE;
      t.meta[1] = 1;
    } else {
      t.slot[at] = static_cast<int>(offset + i + 1);
      filled[filled_count++] = at;
      present[i] = FALSE;
    }
  }
  return result;
}

SEXP verify_range(const Tracker &t, SEXP values, SEXP a3, SEXP a4) {
  int64_t offset = 0;
  Ids ids;
  if (!read_stored_range(t, values, a3, a4, &offset, &ids)) return R_NilValue;
  for (int64_t i = 0; i < ids.n; ++i)
    if (load(t, offset + i) != ids.bits(i)) return Rf_ScalarLogical(FALSE);
  return Rf_ScalarLogical(TRUE);
}

bool read_prefix(SEXP a3, const Tracker &t, int64_t *n) {
  return read_scalar_count(a3, n) && *n >= 0 && *n <= t.capacity;
}

SEXP verify_prefix(const Tracker &t, SEXP values, SEXP a3) {
  int64_t n = 0;
  Ids ids;
  if (!read_prefix(a3, t, &n) || !read_ids(values, n, &ids)) return R_NilValue;
  for (int64_t i = 0; i < n; ++i)
    if (load(t, i) != ids.bits(i)) return Rf_ScalarLogical(FALSE);
  return Rf_ScalarLogical(TRUE);
}

// An integral identifier of magnitude at most 2^53 - 1 (not -0) in plain
// decimal, anything else as "%.17g".
void format_id(double x, char *buffer, size_t size) {
  const bool negative_zero = x == 0 && std::signbit(x);
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) <= kMaxPlainInteger &&
      !negative_zero) {
    std::snprintf(buffer, size, "%" PRId64, static_cast<int64_t>(x));
  } else {
    std::snprintf(buffer, size, "%.17g", x);
  }
}

template <typename Value>
SEXP formatted(int64_t n, Value value, int *held) {
  SEXP text = alloc_vector_or_null(STRSXP, n);
  if (text == R_NilValue) return R_NilValue;
  PROTECT(text);
  ++*held;
  char buffer[40];
  for (int64_t i = 0; i < n; ++i) {
    format_id(value(i), buffer, sizeof buffer);
    SET_STRING_ELT(text, i, Rf_mkChar(buffer));
  }
  return text;
}

SEXP format_prefix(const Tracker &t, SEXP a3, int *held) {
  int64_t n = 0;
  if (!read_prefix(a3, t, &n)) return R_NilValue;
  return formatted(n, [&t](int64_t i) { return double_of(load(t, i)); }, held);
}

// Standalone duplicate check: strictly increasing values need no table.
SEXP check_distinct(SEXP values, SEXP a3, SEXP a4, int *held) {
  int64_t n = 0;
  Ids ids;
  if (!read_scalar_count(a3, &n) || n < 1 || !read_ids(values, n, &ids))
    return R_NilValue;
  if (TYPEOF(a4) != LGLSXP || XLENGTH(a4) != 1 || LOGICAL(a4)[0] == NA_LOGICAL)
    return R_NilValue;
  const bool want_text = LOGICAL(a4)[0] != 0;
  bool increasing = true;
  for (int64_t i = 1; i < n && increasing; ++i)
    increasing = ids.value(i - 1) < ids.value(i);
  if (!increasing) {
    int64_t slots = kMinSlots;
    while (slots < 2 * n) slots *= 2;
    int64_t *table =
        static_cast<int64_t *>(scratch_or_null(slots, sizeof(int64_t)));
    if (table == nullptr) return R_NilValue;
    for (int64_t k = 0; k < slots; ++k) table[k] = -1;
    const uint64_t mask = static_cast<uint64_t>(slots) - 1;
    for (int64_t i = 0; i < n; ++i) {
      const uint64_t bits = ids.bits(i);
      uint64_t h = mix(bits) & mask;
      while (table[h] >= 0) {
        if (ids.bits(table[h]) == bits) return R_NilValue;
        h = (h + 1) & mask;
      }
      table[h] = i;
    }
  }
  if (!want_text) return Rf_ScalarLogical(TRUE);
  return formatted(n, [&ids](int64_t i) { return ids.value(i); }, held);
}

SEXP num_id_tracker(SEXP op, SEXP state, SEXP values, SEXP a3, SEXP a4,
                    int *held) {
  int code = 0;
  if (!read_int_scalar(op, &code)) return R_NilValue;
  if (code == kCreate) return create(a3, held);
  if (code == kCheckDistinct) return check_distinct(values, a3, a4, held);
  if (code < kInsert || code > kFormat) return R_NilValue;
  Tracker t;
  if (!read_state(state, &t)) return R_NilValue;
  switch (code) {
    case kInsert:
      return insert(t, values, a3, a4, held);
    case kVerifyRange:
      return verify_range(t, values, a3, a4);
    case kVerifyPrefix:
      return verify_prefix(t, values, a3);
    default:
      return format_prefix(t, a3, held);
  }
}

}  // namespace

extern "C" SEXP C_vask_num_id_tracker(SEXP op, SEXP state, SEXP values,
                                      SEXP a3, SEXP a4) {
  const void *mark = vmaxget();
  int held = 0;
  SEXP result = num_id_tracker(op, state, values, a3, a4, &held);
  UNPROTECT(held);
  vmaxset(mark);
  return result;
}

// Persistent native memory for state held behind external pointers. R's
// checked allocator raises when the system refuses; the fallback routines
// answer a null result instead.
#include <cstdint>

#include "frame/frame.h"

namespace {

struct CallocRequest {
  size_t count;
  size_t size;
  void *memory;
};

SEXP calloc_requested(void *data) {
  CallocRequest *request = static_cast<CallocRequest *>(data);
  request->memory = R_chk_calloc(request->count, request->size);
  return R_NilValue;
}

SEXP calloc_refused(SEXP, void *) { return R_NilValue; }

}  // namespace

void *persistent_calloc_or_null(size_t count, size_t size) {
  if (count == 0 || size == 0) return nullptr;
  if (count > SIZE_MAX / size) return nullptr;
  CallocRequest request = {count, size, nullptr};
  R_tryCatchError(calloc_requested, &request, calloc_refused, nullptr);
  return request.memory;
}

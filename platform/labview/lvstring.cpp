/*
 * Implements LabVIEW string handles on malloc: a handle is a malloc'd pointer to a malloc'd record
 * sized by record_size. NumericArrayResize reallocates the record behind the handle's pointer and
 * counts every call, and DisposeLVString frees both blocks.
 */
#include "platform/labview/lvstring.h"

#include <cstdlib>
#include <cstring>

#include "platform/fault/fault.h"

namespace platform {

namespace {

// Counts each call, including rejected ones; it has no locking.
int g_resize_calls = 0;

constexpr std::size_t kHeader = offsetof(LVStr, str);

std::size_t record_size(std::size_t length) {
  // Never below the record itself, so an empty string is a valid record.
  const std::size_t n = kHeader + length;
  // For length 0 the 4-byte header is raised to sizeof(LVStr).
  return n < sizeof(LVStr) ? sizeof(LVStr) : n;
}

}  // namespace

MgErr NumericArrayResize(int32_t type_code, int32_t num_dims, LVStr*** handle, std::size_t new_length) {
  ++g_resize_calls;
  if (type_code != kLvTypeUnsignedByte || num_dims != 1 || handle == nullptr || *handle == nullptr) return kMgArgErr;
  if (fault::fails(fault::Point::kLabViewResize)) return kMgFullErr;
  // The record's 32-bit count cannot describe a longer string.
  if (new_length > static_cast<std::size_t>(INT32_MAX)) return kMgFullErr;
  // When realloc fails the old record stays valid and the handle still points to it.
  void* moved = std::realloc(**handle, record_size(new_length));
  if (moved == nullptr) return kMgFullErr;
  **handle = static_cast<LVStr*>(moved);
  return kMgNoErr;
}

LVStr** NewLVString(std::string_view text) {
  auto** h = static_cast<LVStr**>(std::malloc(sizeof(LVStr*)));
  if (h == nullptr) return nullptr;
  *h = static_cast<LVStr*>(std::malloc(record_size(text.size())));
  if (*h == nullptr) {
    std::free(h);
    return nullptr;
  }
  (*h)->cnt = static_cast<int32_t>(text.size());
  if (!text.empty()) std::memcpy((*h)->str, text.data(), text.size());
  return h;
}

void DisposeLVString(LVStr** handle) {
  if (handle == nullptr) return;
  std::free(*handle);
  std::free(handle);
}

std::string_view LVStringView(LVStr** handle) {
  const LVStr* s = *handle;
  // A negative count reads as an empty string.
  return {reinterpret_cast<const char*>(s->str), static_cast<std::size_t>(s->cnt < 0 ? 0 : s->cnt)};
}

namespace lv {

int resize_calls() { return g_resize_calls; }
void reset_resize_calls() { g_resize_calls = 0; }

}  // namespace lv

}  // namespace platform

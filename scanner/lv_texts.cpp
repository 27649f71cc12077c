/*
 * Copies EEPROM record text fields between fixed-size C buffers and LabVIEW string handles;
 * callers check the handles with lv_handles_usable before copying in or out.
 */
#include "scanner/lv_texts.h"

#include <cstring>
#include <vector>

#include "support/lvstring.h"

namespace mrz {

bool lv_handles_usable(std::span<const LvTextField> fields) {
  for (const LvTextField& f : fields) {
    if (f.handle == nullptr || *f.handle == nullptr) return false;
  }
  return true;
}

void lv_texts_in(std::span<const LvTextField> fields, std::size_t field_size) {
  for (const LvTextField& f : fields) util::CopyLVStringToCString(f.field, f.handle, static_cast<int>(field_size));
}

int lv_texts_out(std::span<const LvTextField> fields, std::size_t field_size) {
  // The extra byte holds a NUL, so a field that fills all field_size bytes still goes out
  // terminated.
  std::vector<char> text(field_size + 1);
  for (const LvTextField& f : fields) {
    std::memcpy(text.data(), f.field, field_size);
    text[field_size] = '\0';
    // Handles before the failing one keep their new text.
    if (int status = util::CopyCStringToLVString(f.handle, text.data())) return status;
  }
  return 0;
}

}  // namespace mrz

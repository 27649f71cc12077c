// Text fields of the EEPROM records exchanged with LabVIEW callers through
// string handles.
#pragma once

#include <cstddef>
#include <span>

#include "mrz400.h"

namespace mrz {

struct LvTextField {
  LVStr** handle;
  char* field;  // field_size bytes, not necessarily NUL-terminated
};

// Whether every field has a handle that can be read: neither the handle nor
// its record pointer NULL.
bool lv_handles_usable(std::span<const LvTextField> fields);

// Each handle's text into its field: at most field_size - 1 characters and a
// NUL.
void lv_texts_in(std::span<const LvTextField> fields, std::size_t field_size);

// Each field, up to its NUL or its full length, into its handle, in order,
// stopping at the first copy that fails. 0, or the status of that copy.
int lv_texts_out(std::span<const LvTextField> fields, std::size_t field_size);

}  // namespace mrz

// The exported records keep one layout in every build, 64-bit and 32-bit
// alike: callers of either width exchange them byte for byte. Only the
// LabVIEW records, which hold handles, follow the pointer width.
#include <gtest/gtest.h>

#include <cstddef>

#include "mrz400.h"

namespace {

// name labels a failure, offset is measured with offsetof, and expected is the byte offset every
// build must give.
struct Field {
  const char* name;
  size_t offset, expected;
};

// The record and field names are turned into strings to form the label, for example
// "MRZdata.MULTIPLEX".
#define MRZ_FIELD(record, field, at) \
  Field { #record "." #field, offsetof(record, field), at }

// Every size is fixed except the two LabVIEW EEPROM records. Those are three pointer widths: 12
// bytes in a 32-bit build and 24 in a 64-bit one.
TEST(Records, SizesAreThoseOfEveryBuild) {
  struct Size {
    const char* name;
    size_t size, expected;
  };
  const Size sizes[] = {
      {"MRZdata", sizeof(MRZdata), 80},
      {"MRZModInfo", sizeof(MRZModInfo), 28},
      {"MRZ_LV_ModInfo", sizeof(MRZ_LV_ModInfo), 12},
      {"MRZScanInfo", sizeof(MRZScanInfo), 64},
      {"MRZadjust", sizeof(MRZadjust), 68},
      {"MRZ_EEP_Data", sizeof(MRZ_EEP_Data), 48},
      {"MRZ_EEP_Def", sizeof(MRZ_EEP_Def), 40},
      {"TQNdata", sizeof(TQNdata), 2},
      {"TQN_EEP_Data", sizeof(TQN_EEP_Data), 64},
      {"TQN_LV_EEP_Setup", sizeof(TQN_LV_EEP_Setup), 2},
      {"MRZ_LV_EEP_Data", sizeof(MRZ_LV_EEP_Data), 3 * sizeof(void*)},
      {"TQN_LV_EEP_Data", sizeof(TQN_LV_EEP_Data), 3 * sizeof(void*)},
  };
  // The record's name is streamed so that a failing size names its record.
  for (const auto& s : sizes) EXPECT_EQ(s.size, s.expected) << s.name;
}

// For example, RECT_ZOOM_Y is a float at 52 to 55 and SCAN_RATE follows at 56, so no padding may
// come between them. In the LabVIEW EEPROM records, each field before serial_no and date takes
// exactly one pointer width.
TEST(Records, FieldsLieAtTheirOffsetsInEveryBuild) {
  const Field fields[] = {
      MRZ_FIELD(MRZdata, FRAME_SIZE, 2),
      MRZ_FIELD(MRZdata, MULTIPLEX, 6),
      MRZ_FIELD(MRZdata, SCAN_TYPE, 14),
      MRZ_FIELD(MRZdata, LINE_TIME, 16),
      MRZ_FIELD(MRZdata, RECT_ZOOM_Y, 52),
      MRZ_FIELD(MRZdata, SCAN_RATE, 56),
      MRZ_FIELD(MRZdata, PARK_CENTER, 58),
      MRZ_FIELD(MRZdata, SCAN_TRIGGER, 60),
      MRZ_FIELD(MRZModInfo, in_use, 6),
      MRZ_FIELD(MRZModInfo, base_adr, 10),
      MRZ_FIELD(MRZModInfo, serial_no, 12),
      MRZ_FIELD(MRZ_LV_ModInfo, base_adr, 10),
      MRZ_FIELD(MRZScanInfo, pixels_per_line, 4),
      MRZ_FIELD(MRZScanInfo, pixel_time, 8),
      MRZ_FIELD(MRZScanInfo, point_time, 48),
      MRZ_FIELD(MRZScanInfo, lines_per_frame, 56),
      MRZ_FIELD(MRZScanInfo, phase_delay, 62),
      MRZ_FIELD(MRZadjust, max_line_time, 16),
      MRZ_FIELD(MRZadjust, delay_exponent, 40),
      MRZ_FIELD(MRZadjust, delay_constant, 48),
      MRZ_FIELD(MRZadjust, max_zoom, 54),
      MRZ_FIELD(MRZadjust, flags, 56),
      MRZ_FIELD(MRZadjust, reserved, 58),
      MRZ_FIELD(MRZ_EEP_Data, serial_no, 16),
      MRZ_FIELD(MRZ_EEP_Data, date, 32),
      MRZ_FIELD(MRZ_EEP_Def, define2, 12),
      MRZ_FIELD(MRZ_EEP_Def, reserved, 24),
      MRZ_FIELD(TQNdata, byte1, 1),
      MRZ_FIELD(TQN_EEP_Data, serial_no, 16),
      MRZ_FIELD(TQN_EEP_Data, setup, 48),
      MRZ_FIELD(TQN_EEP_Data, spare, 50),
      MRZ_FIELD(LVStr, str, 4),
      MRZ_FIELD(MRZ_LV_EEP_Data, serial_no, sizeof(void*)),
      MRZ_FIELD(MRZ_LV_EEP_Data, date, 2 * sizeof(void*)),
      MRZ_FIELD(TQN_LV_EEP_Data, date, 2 * sizeof(void*)),
  };
  // One check per field, so a single run reports every field that has moved, not just the first.
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected) << f.name;
}

}  // namespace

// Scan curve and timing computation: from a module's scan parameters and
// calibration to the X and Y deflection curves, the time step and the index
// registers of the card (MRZ_prepare_scan_curve, declared in mrz400.h).
#pragma once

#include <cstdint>

namespace mrz {

// Replaces *time by the nearest time step the card can produce (one count
// more when round_up is non-zero) and stores its time code in *code: a 14-bit
// count in bits 0-13 and the unit in bits 14-15 (50 ns, 2 us, 100 us, 5 ms).
// The time is first limited to [100 ns, 81.915 s].
void mrz_quantize_time(double* time, unsigned short* code, short round_up);

// Releases the work buffers that the computation keeps between calls (the
// next computation takes them again).
void release_curve_buffers();

}  // namespace mrz

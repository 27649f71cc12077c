// The central setter of the scan parameters.
#pragma once

namespace mrz {

// Limits value for parameter par_id, stores it in the module's live record,
// writes the affected card registers (hardware mode only) and marks the scan
// curve invalid where the parameter changes it. 0, or -14 (stored) for an
// unknown id. The module number is not checked.
short mrz_set_one_parameter(short mod_no, short par_id, float value);

// The serial DAC code of a laser power in percent (already limited to
// 0..100): round(power x 2.55), formed in double, limited to 0..255.
int laser_dac_code(float power);

}  // namespace mrz

// Stand-in for the central parameter setter until the scan parameters are
// part of the library: keeps the MULTIPLEX word that the curve computation
// applies again and ends the re-application. The setter's own definition
// replaces this one.
#include "scanner/state.h"

namespace mrz {

__attribute__((weak)) short mrz_set_one_parameter(short mod_no, short par_id, float value) {
    LibraryState &st = state();
    const auto m = static_cast<std::size_t>(mod_no);
    if (par_id != MRZ_MULTIPLEX) return store_error(MRZ_ERR_PARAMETER_ID);
    st.mrz[m].MULTIPLEX = static_cast<uint16_t>(value);
    if (st.mrz_priv[m].curve_loaded != 0)
        st.mrz_priv[m].curve_loaded = 0;
    else
        st.mrz_priv[m].saved_multiplex = st.mrz[m].MULTIPLEX;
    return MRZ_NO_ERROR;
}

}  // namespace mrz

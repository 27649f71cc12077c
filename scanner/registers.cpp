#include "scanner/registers.h"

#include "scanner/state.h"

namespace mrz {

namespace {

// Port I/O goes through the driver's single-transfer requests, which belong
// to the PCI access layer. Until a card is reached that way, a port access
// behaves as one without a driver handle: reads give 0, writes do nothing.
uint16_t port_read16(KernelAddress) { return 0; }
void port_write16(KernelAddress, uint16_t) {}

KernelAddress port_of(const MRZpriv &p, short Addr) {
    // The 16-bit offset is sign-extended and added at the kernel-address width.
    return static_cast<KernelAddress>(p.io_base + static_cast<KernelAddress>(static_cast<int64_t>(Addr)));
}

}  // namespace

short mrz_rd_word(short mod_no, short Addr) {
    const MRZpriv &p = state().mrz_priv[static_cast<std::size_t>(mod_no)];
    uint16_t v;
    if (p.mem_mapped != 0)
        v = p.reg_window[static_cast<uint16_t>(Addr & ~1) / 2];
    else
        v = port_read16(port_of(p, Addr));
    return static_cast<short>(v);
}

void mrz_wr_word(short mod_no, short Addr, short data) {
    MRZpriv &p = state().mrz_priv[static_cast<std::size_t>(mod_no)];
    if (p.mem_mapped != 0)
        p.reg_window[static_cast<uint16_t>(Addr & ~1) / 2] = static_cast<uint16_t>(data);
    else
        port_write16(port_of(p, Addr), static_cast<uint16_t>(data));
}

}  // namespace mrz

/* The kit header is C: this file compiles it as C11 (its static checks of
 * the record layouts included) and reports a few sizes to the C++ tests. */
#include "platform/kit/kit.h"

unsigned kit_c_transfer_request_size(void) { return (unsigned)sizeof(WdTransferRequest); }
unsigned kit_c_scan_request_size(void) { return (unsigned)sizeof(WdPciScanRequest); }
unsigned kit_c_kernel_addr_size(void) { return (unsigned)sizeof(WdKernelAddr); }
unsigned long kit_c_transfer_code(void) { return (unsigned long)WD_REQ_TRANSFER; }

#include "scanner/write_enable.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace mrz {

uint16_t write_enable_word_from(const char *setting) {
    if (setting == nullptr) return kDefaultWriteEnableWord;
    const char *b = setting;
    const char *e = setting + std::strlen(setting);
    int base = 10;
    if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
        b += 2;
        base = 16;
    }
    unsigned v = 0;
    const auto r = std::from_chars(b, e, v, base);
    if (b == e || r.ec != std::errc{} || r.ptr != e || v > 0xFFFF) return kDefaultWriteEnableWord;
    return static_cast<uint16_t>(v);
}

uint16_t mrz_write_enable_word() {
    static const uint16_t word = write_enable_word_from(std::getenv(kWriteEnableVariable));
    return word;
}

}  // namespace mrz

// The write-enable word that the EEPROM writers of the card and the control
// box compare with the caller's. It is an interlock against accidental
// writes, not access control: the value is documented and anyone may pass it.
#pragma once

#include <cstdint>

namespace mrz {

// Default of the write-enable word.
constexpr uint16_t kDefaultWriteEnableWord = 0x5157;
// Environment variable that sets another word (decimal, or hexadecimal with
// 0x); read once, at the first EEPROM write.
constexpr const char *kWriteEnableVariable = "MRZ_EEPROM_WRITE_ENABLE";

// The word in force.
uint16_t mrz_write_enable_word();

// The word a setting text gives: the default when the text is null, empty or
// not a number from 0 to 65535.
uint16_t write_enable_word_from(const char *setting);

}  // namespace mrz

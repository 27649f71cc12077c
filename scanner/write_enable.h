// The write-enable word that the EEPROM writers of the card and the control
// box compare with the caller's. It is an interlock against accidental
// writes, not access control: the value is documented and anyone may pass it.
#pragma once

#include <cstdint>
#include <string>

namespace mrz {

// Default of the write-enable word.
constexpr uint16_t kDefaultWriteEnableWord = 0x5157;
// Environment variable that sets another word (decimal, or hexadecimal with
// 0x); read once, at the first EEPROM write.
constexpr const char* kWriteEnableVariable = "MRZ_EEPROM_WRITE_ENABLE";

// The word in force. A setting that gives none is reported once, on standard
// error.
uint16_t mrz_write_enable_word();

// Test seam: the setting is read (and reported) afresh at the next use.
void forget_write_enable_word();

// The word a setting text gives: the default when the text is null or empty
// (not set), and when it is not a number from 1 to 65535; 0 is refused, as
// it is what an uninitialised argument carries. For a refused text
// *complaint (when given) receives a one-line report naming the variable,
// the text and the word used; else it is emptied.
uint16_t write_enable_word_from(const char* setting, std::string* complaint = nullptr);

}  // namespace mrz

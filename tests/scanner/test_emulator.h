// Programs a test starts run the way CTest runs the test itself: through the
// build's emulator, which CTest names in MRZ_TEST_EMULATOR (empty or unset
// for a native build).
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace mrz_test {

// The emulator's command words, to put before a program's own.
inline std::vector<std::string> test_emulator() {
    std::vector<std::string> words;
    const char *e = std::getenv("MRZ_TEST_EMULATOR");
    std::istringstream in(e != nullptr ? e : "");
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace mrz_test

// The races of the process tests with many processes and rounds.
#include "tests/scanner/process_races.h"

namespace {

TEST(CardArbitrationLong, OfSixProcessesStartingTogetherExactlyOneHoldsTheCardInEveryRound) {
  mrz_test::start_together(6, 40);
}

TEST(CardArbitrationLong, ManyLoadsBesideAProcessThatSavesDamageNoEepromByte) { mrz_test::load_beside_saves(40); }

}  // namespace

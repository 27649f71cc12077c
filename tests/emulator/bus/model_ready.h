// Tests that need the card's behaviour (not only the bus) skip while the
// card model is an empty shell.
#pragma once

#include <gtest/gtest.h>

#include "emulator/bus/bus.h"

inline bool card_model_ready(emu::Bus& bus) {
  bool ready = false;
  bus.with_card(0, [&](emu::Mrz400State& st) { ready = st.magic == emu::kMrz400Magic; });
  return ready;
}

#define REQUIRE_CARD_MODEL(bus) \
  if (!card_model_ready(bus)) GTEST_SKIP() << "card model not built yet"

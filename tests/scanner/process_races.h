// Races of whole processes over one emulated card (mrz_client on the shared
// library), run with a few processes and rounds in the regular tests and
// with many in the long ones.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scanner/process_client.h"

namespace mrz_test {

inline constexpr const char* kOneCard = "inline:card serial=1001";
inline constexpr const char* kTwoCards = "inline:card serial=1001; card serial=1002";

// Word n (from 0) of an answer.
inline std::string word(const std::string& answer, int n) {
  std::istringstream in(answer);
  std::string w;
  for (int i = 0; i <= n; ++i) w.clear(), in >> w;
  return w;
}

using Eeprom = std::array<uint8_t, emu::kEepromSize>;

// `processes` processes start MRZ_init on one card at the same instant,
// `rounds` times: exactly one holds the card each round, every start-up
// reads the same serial number and calibration, no EEPROM byte changes. In
// every other round the card's bus lock is held while they start and let go
// at once: all of them then meet at the claim together.
inline void start_together(int processes, int rounds) {
  SharedCards cards("together", kOneCard);
  std::string calibration;
  {
    Client alone(cards.env());
    ASSERT_EQ(alone.ask("init " + cards.ini()), "0");
    calibration = alone.ask("adjust 0 0");
    ASSERT_EQ(alone.finish(), 0);
  }
  const Eeprom card = cards.card_eeprom(0), box = cards.box_eeprom(0);

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < processes; ++i) clients.push_back(std::make_unique<Client>(cards.env()));
    // Every library loaded (its card scan done), then MRZ_init in all at once.
    for (auto& c : clients) ASSERT_NE(c->ask("pid"), "<no answer>");
    int gate = -1;
    if (round % 2 == 1) {
      gate = ::open(cards.lock_file(0, "bus").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(gate, LOCK_EX), 0);
    }
    for (auto& c : clients) c->send("init " + cards.ini());
    if (gate >= 0) {
      const timespec pause{0, 300'000'000};  // long enough for every start-up to reach the claim
      nanosleep(&pause, nullptr);
      ::close(gate);
    }
    int holders = 0;
    for (auto& c : clients) {
      const std::string result = c->answer();
      const std::string info = c->ask("info 0");
      EXPECT_EQ(word(info, 5), "1001") << info;
      if (result == "0") {
        ++holders;
        EXPECT_EQ(word(info, 2) + " " + word(info, 3), "1 0") << info;
        EXPECT_EQ(c->ask("adjust 0 0"), calibration);
      } else {
        EXPECT_EQ(result, "-5");
        EXPECT_EQ(word(info, 2) + " " + word(info, 3), "-1 -6") << info;  // a live holder
        EXPECT_EQ(c->ask("adjust 0 0"), "-8 0 0 0 0 0 0 0 0 0");
      }
    }
    EXPECT_EQ(holders, 1);
    EXPECT_TRUE(cards.in_use(0));
    EXPECT_EQ(cards.card_eeprom(0), card);
    EXPECT_EQ(cards.box_eeprom(0), box);
    for (auto& c : clients) EXPECT_EQ(c->finish(), 0);
    EXPECT_FALSE(cards.in_use(0));
  }
}

// `loaders` processes, one after the other, load the library (its card scan
// reads the card's serial number over the card bus) and try to start while
// another process saves calibrations and box identifications on the card
// without a pause: every load reads the serial number, every save succeeds,
// and both EEPROMs end as the last save alone leaves them.
inline void load_beside_saves(int loaders) {
  SharedCards cards("scan_save", kOneCard);
  Client saver(cards.env());
  ASSERT_EQ(saver.ask("init " + cards.ini()), "0");
  // What each of the two saves leaves, made alone.
  std::array<Eeprom, 2> card{}, box{};
  std::array<std::string, 2> calibration;
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(saver.ask("saveadjust 0 " + std::to_string(k)), "0");
    ASSERT_EQ(saver.ask("tqnwrite 0 " + std::to_string(k)), "0");
    card[k] = cards.card_eeprom(0);
    box[k] = cards.box_eeprom(0);
    calibration[k] = saver.ask("adjust 0 1");
  }
  ASSERT_NE(card[0], card[1]);
  ASSERT_NE(box[0], box[1]);

  saver.send("saves 0 both");
  for (int i = 0; i < loaders; ++i) {
    Client loader(cards.env());
    EXPECT_EQ(loader.ask("info 0"), "0 120 0 -1 0 1001");  // the serial its card scan read
    EXPECT_EQ(loader.ask("init " + cards.ini()), "-5");
    EXPECT_EQ(status_of(loader), "0 120 -1 -6");
    EXPECT_EQ(loader.finish(), 0);
  }
  saver.send("mode");  // ends the saves
  const std::string saves = saver.answer();
  EXPECT_EQ(saver.answer(), "0");
  EXPECT_EQ(word(saves, 1), "0") << saves;  // none failed
  const int last = std::stoi(word(saves, 2));
  EXPECT_EQ(cards.card_eeprom(0), card[last]);
  EXPECT_EQ(cards.box_eeprom(0), box[last]);
  EXPECT_EQ(saver.ask("adjust 0 1"), calibration[last]);
  EXPECT_EQ(saver.finish(), 0);
}

}  // namespace mrz_test

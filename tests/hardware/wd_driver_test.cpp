// Driver requests, card counting and port I/O on the emulated bus.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/hardware/hw_fixture.h"

namespace {

using hwtest::k64;

constexpr uint32_t kNone = 0xDEADBEEF;  // list entries the count must not touch

// Fixture for requests sent to the emulated driver: card counting, port I/O, and how the code
// copes with a driver that answers wrongly or not at all.
class DriverRequests : public hwtest::OnBus {
 protected:
  // Port base of the card the driver lists at `index`.
  hw::PortAddr PortOf(uint32_t index) {
    WdcDeviceHandle device = nullptr;
    // Opens by vendor 0x11E3 and device 0x1B. The expected result of 1 is recorded as a failure,
    // and a null device yields port 0.
    EXPECT_EQ(hw::P9050_Open(&device, 0x11E3, 0x1B, index, 0), 1);
    if (device == nullptr) return 0;
    // The kernel address of space 0 is used as the card's port base for the port I/O calls.
    const hw::PortAddr port = device->spaces[0].kernel_addr;
    hw::PLX_DeviceClose(device);
    return port;
  }

  struct Count {
    uint32_t result;
    std::vector<uint32_t> indices;  // listed card indices
    std::vector<uint32_t> slots;    // listed slot numbers
  };
  // Counts with subsystem 0x121111E3 into 8-entry lists prefilled with kNone. Only the entries
  // before the first untouched one are returned, so an entry left alone ends the list.
  Count CountCards(int type) {
    uint32_t indices[8];
    PciCardSlot slots[8];
    std::fill(std::begin(indices), std::end(indices), kNone);
    std::fill(std::begin(slots), std::end(slots), PciCardSlot{kNone, kNone, kNone});
    Count c{hw::P9050_Count_ZAG_MRZ_Cards(0x11E3, 0x1B, 0x121111E3, indices, slots, type), {}, {}};
    for (uint32_t i = 0; i < 8 && indices[i] != kNone; ++i) c.indices.push_back(indices[i]);
    for (uint32_t i = 0; i < 8 && slots[i].slot != kNone; ++i) c.slots.push_back(slots[i].slot);
    return c;
  }
};

// The records as this width lays them out, checked once more at run time.
TEST(DriverRecords, LayoutsOfThisWidth) {
  // The width-dependent fields grow by 4 bytes on 64-bit. data stays at offset 24 and the record
  // stays 32 bytes.
  EXPECT_EQ(sizeof(hw::PortAddr), k64 ? 8u : 4u);
  EXPECT_EQ(sizeof(WdTransferRequest), 32u);
  EXPECT_EQ(offsetof(WdTransferRequest, command), k64 ? 8u : 4u);
  EXPECT_EQ(offsetof(WdTransferRequest, bytes), k64 ? 12u : 8u);
  EXPECT_EQ(offsetof(WdTransferRequest, options), k64 ? 20u : 16u);
  EXPECT_EQ(offsetof(WdTransferRequest, data), 24u);
  EXPECT_EQ(sizeof(WdVersionRequest), 132u);
  EXPECT_EQ(sizeof(WdPciScanRequest), 2016u);
  // This record follows the pointer size instead of k64.
  EXPECT_EQ(sizeof(WdPciConfigRequest), sizeof(void*) == 8 ? 40u : 32u);
  EXPECT_EQ(sizeof(WdcAddrSpace().kernel_addr), k64 ? 8u : 4u);
}

// The codes each width sends, as the emulated driver received them.
TEST_F(DriverRequests, RequestsCarryTheCodesOfThisWidth) {
  Start("card");
  EXPECT_EQ(hw::P9050_CountCards(0x11E3, 0x1B), 1u);
  hw::P9050_ReadQWWord(PortOf(0));
  // Each 64-bit code is its 32-bit counterpart plus 0x1000, e.g. 0x95383443 against 0x95382443.
  const std::vector<uint32_t> expected = k64 ? std::vector<uint32_t>{0x95383443, 0x9538368F, 0x95383633}
                                             : std::vector<uint32_t>{0x95382443, 0x9538268F, 0x95382633};
  EXPECT_EQ(bus_->received_codes(), expected);

  // Cleared so that only the two codes of the count below are recorded.
  bus_->clear_probes();
  EXPECT_EQ(CountCards(1).result, 1u);
  const std::vector<uint32_t> count_codes =
      k64 ? std::vector<uint32_t>{0x9538368F, 0x9538346B} : std::vector<uint32_t>{0x9538268F, 0x9538246B};
  EXPECT_EQ(bus_->received_codes(), count_codes);
  EXPECT_EQ(hw::GetWinDriverVersion(), 1230);
}

TEST_F(DriverRequests, ADriverOfTheOtherWidthFindsNoCard) {
  Start("card; card");
  // A driver of the other width answers none of these requests. Counts, reads and the version all
  // come back as 0, and the count text says no cards were found.
  bus_->set_driver_width(k64 ? 32 : 64);
  const Count c = CountCards(1);
  EXPECT_EQ(c.result, 0u);
  EXPECT_TRUE(c.indices.empty());
  EXPECT_STREQ(hw::P9050_ErrorString, "no QL5232/QL5130 cards found\n");
  EXPECT_EQ(hw::P9050_ReadQWWord(0xD000), 0);
  EXPECT_EQ(hw::GetWinDriverVersion(), 0);
}

// Which cards are counted and listed, by what sits on the bus.
TEST_F(DriverRequests, CountingTable) {
  struct Case {
    const char* bus;
    int type;
    uint32_t result;
    std::vector<uint32_t> indices;
  } cases[] = {
      {"card; card; card model=zag", 1, 2, {0, 1}},
      {"card; card; card model=zag", 0, 1, {2}},
      {"card; card; card model=zag", 2, 2, {}},
      {"card model=zag; card model=zag; card", 0, 2, {0, 1}},
      {"card; card; card; card; card", 1, 4, {0, 1, 2, 3}},
      {"card model=zag; card; card; card; card; card", 1, 4, {1, 2, 3, 4}},
      {"card subsystem=0x121111E4; card", 1, 1, {1}},
      {"card fail_open=1; card", 1, 2, {0, 1}},
      {"card vendor=0x10B5; card", 1, 1, {0}},
      {"card device=0x1C; card model=zag", 0, 1, {0}},
      {"card model=small; card model=unassigned; card", 1, 2, {1, 2}},
      {"card model=zag fail_open=1; card model=zag", 0, 2, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bus) + ", type " + std::to_string(c.type));
    Start(c.bus);
    const Count got = CountCards(c.type);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.indices, c.indices);
    std::vector<uint32_t> slots;
    WdcPciScanResult scan{};
    ASSERT_EQ(WDC_PciScanDevices(0x11E3, 0x1B, &scan), WDS_SUCCESS);
    // The listed slots must be those of the kit's own scan at the listed indices.
    for (uint32_t i : c.indices) slots.push_back(scan.slots[i].slot);
    EXPECT_EQ(got.slots, slots);
    // On success the error text is left empty.
    EXPECT_STREQ(hw::P9050_ErrorString, "");
    EXPECT_TRUE(bus_->refused().empty());
  }
}

// The count tells each card's kind by opening the card its own scan lists,
// at that card's slot: the kit's scan may list the cards in another order
// (here the driver's answer comes reversed), and a card index of one scan
// names another card in the other.
WdStatus reversed_scan(WdDriverHandle handle, uint32_t code, void* record, uint32_t size) {
  const WdStatus status = WdSendRequest(handle, code, record, size);
  // Only a successful scan answer is reversed. ids and slots are reversed together, so each card
  // keeps its own slot.
  if (code == WD_REQ_PCI_SCAN && status == WDS_SUCCESS) {
    auto* scan = static_cast<WdPciScanRequest*>(record);
    std::reverse(scan->ids, scan->ids + scan->found);
    std::reverse(scan->slots, scan->slots + scan->found);
  }
  return status;
}

TEST_F(DriverRequests, TheCountOpensTheCardItsOwnScanListsAtItsSlot) {
  Start("card model=zag; card");
  hw::SetDriverRequestSender(&reversed_scan);
  const Count mrz = CountCards(1);
  EXPECT_EQ(mrz.result, 1u);
  EXPECT_EQ(mrz.indices, (std::vector<uint32_t>{0}));  // first in the driver's answer
  EXPECT_EQ(mrz.slots, (std::vector<uint32_t>{5}));    // its own slot
  const Count zag = CountCards(0);
  EXPECT_EQ(zag.result, 1u);
  EXPECT_EQ(zag.indices, (std::vector<uint32_t>{1}));
  EXPECT_EQ(zag.slots, (std::vector<uint32_t>{4}));
  // CountCardsOfKind reports the same mrz card at slot 5, opened.
  hw::CountedCard cards[hw::kMaxListedCards];
  EXPECT_EQ(hw::CountCardsOfKind(1, cards), 1u);
  EXPECT_EQ(cards[0].slot.slot, 5u);
  EXPECT_TRUE(cards[0].opened);
}

// A card with the cards' identity that cannot be opened has no kind that
// could be told: it is counted as one of the kind asked for and listed with
// the reason, so that a caller never numbers its cards without it.
TEST_F(DriverRequests, ACardThatCannotBeOpenedCountsAsOfTheKindAskedFor) {
  struct Case {
    const char* bus;
    int type;
    uint32_t result;
    std::vector<uint32_t> indices;
    std::vector<bool> opened;
    // Substring expected in the text of each card that was not opened.
    const char* why;  // in the text of each card not opened
  } cases[] = {
      {"card serial=1; card fail_open=1 serial=2", 1, 2, {0, 1}, {true, false}, "Failed opening a WDC device handle"},
      {"card model=unassigned; card model=zag", 1, 1, {0}, {false}, "any active memory or I/O address spaces"},
      {"card model=unassigned; card model=zag", 0, 2, {0, 1}, {false, true}, "any active memory or I/O address"},
      {"card model=zag fail_open=1; card; card model=small", 2, 2, {}, {}, ""},
      {"card fail_open=1; card fail_open=1; card fail_open=1; card fail_open=1; card",
       1,
       4,
       {0, 1, 2, 3},
       {false, false, false, false},
       "Operation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bus) + ", type " + std::to_string(c.type));
    Start(c.bus);
    hw::CountedCard cards[hw::kMaxListedCards];
    EXPECT_EQ(hw::CountCardsOfKind(c.type, cards), c.result);
    std::vector<uint32_t> indices;
    std::vector<bool> opened;
    for (const hw::CountedCard& card : cards) {
      // An entry left with slot 0 was not filled by the count.
      if (card.slot.slot == 0) continue;  // not listed
      indices.push_back(card.card_index);
      opened.push_back(card.opened);
      // On the emulated bus the card at index i sits at slot 4 + i.
      EXPECT_EQ(card.slot.slot, 4 + card.card_index);
      if (card.opened) {
        EXPECT_STREQ(card.why, "");
      } else {
        EXPECT_NE(std::string(card.why).find(c.why), std::string::npos) << card.why;
        // Unlike P9050_ErrorString, a card's reason text has no newline.
        EXPECT_EQ(std::string(card.why).find('\n'), std::string::npos) << card.why;
      }
    }
    EXPECT_EQ(indices, c.indices);
    EXPECT_EQ(opened, c.opened);
  }
}

// Kinds by the size of space 1 and the number of spaces.
TEST_F(DriverRequests, KindsTable) {
  struct Case {
    const char* model;  // space 1: small 2 MB, mrz400 4 MB, zag 8 MB
    uint32_t spaces;
    uint32_t mrz;
    uint32_t zag;
  } cases[] = {
      {"small", 1, 0, 0},  {"small", 2, 0, 0},  {"small", 3, 0, 0},   //
      {"mrz400", 1, 0, 0}, {"mrz400", 2, 1, 0}, {"mrz400", 3, 1, 0},  //
      {"zag", 1, 0, 0},    {"zag", 2, 0, 0},    {"zag", 3, 0, 1},
  };
  for (const Case& c : cases) {
    const std::string bus = std::string("card model=") + c.model + " spaces=" + std::to_string(c.spaces);
    SCOPED_TRACE(bus);
    Start(bus);
    EXPECT_EQ(CountCards(1).result, c.mrz);
    EXPECT_EQ(CountCards(0).result, c.zag);
    EXPECT_TRUE(bus_->refused().empty());
  }
}

TEST_F(DriverRequests, OnlyTheCardTripleIsServedAndNothingIsSentForOthers) {
  Start("card; card vendor=0x10B5");
  uint32_t indices[4] = {kNone, kNone, kNone, kNone};
  // Each triple differs from the served one in one id, so each is refused on that field alone.
  const uint32_t triples[][3] = {{0x10B5, 0x1B, 0x121111E3}, {0x11E3, 0x9050, 0x121111E3}, {0x11E3, 0x1B, 0}};
  // Each returns 0, leaves the error text empty, and sends no request, so indices[0] stays kNone.
  for (const auto& t : triples) {
    EXPECT_EQ(hw::P9050_Count_ZAG_MRZ_Cards(t[0], t[1], t[2], indices, nullptr, 1), 0u);
    EXPECT_STREQ(hw::P9050_ErrorString, "");
  }
  EXPECT_EQ(indices[0], kNone);
  EXPECT_TRUE(bus_->received_codes().empty());
  // The lists are optional.
  EXPECT_EQ(hw::P9050_Count_ZAG_MRZ_Cards(0x11E3, 0x1B, 0x121111E3, nullptr, nullptr, 1), 1u);
}

TEST_F(DriverRequests, WithoutADriverHandleNothingIsSent) {
  Start("card");
  const hw::PortAddr port = PortOf(0);
  bus_->write_register(0, 0x06, 0x1234);
  bus_->clear_probes();
  // With no driver handle, reads return 0, writes are dropped, and every count fails with the same
  // text.
  hw::qw_hWD = WD_NO_DRIVER_HANDLE;
  EXPECT_EQ(hw::P9050_ReadQWWord(port + 6), 0);
  EXPECT_EQ(hw::P9050_ReadQWByte(port + 6), 0);
  EXPECT_EQ(hw::P9050_ReadQWDword(port + 6), 0u);
  hw::P9050_WriteQWWord(port + 6, 7);
  hw::P9050_WriteQWByte(port + 6, 7);
  hw::P9050_WriteQWDword(port + 6, 7);
  EXPECT_EQ(CountCards(1).result, 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "Cannot open WinDriver device\n");
  // The first character is overwritten so that the next check shows the text was set again by that
  // call.
  hw::P9050_ErrorString[0] = 'x';
  EXPECT_EQ(hw::P9050_CountCards(0x11E3, 0x1B), 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "Cannot open WinDriver device\n");
  hw::P9050_ErrorString[0] = 'x';
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0x121111E3, nullptr, nullptr, 0), 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "Cannot open WinDriver device\n");
  EXPECT_TRUE(bus_->received_codes().empty());
  // None of the writes of 7 reached register 0x06.
  EXPECT_EQ(bus_->read_register(0, 0x06), 0x1234);
}

// Reads are signed where the width says so, writes send the low bits.
TEST_F(DriverRequests, PortIoSignedness) {
  Start("card");
  const hw::PortAddr port = PortOf(0);
  struct Case {
    uint16_t reg06, reg08;
    int8_t byte;
    int16_t word;
    uint32_t dword;
  } cases[] = {
      {0x8001, 0x0000, 1, -32767, 0x00008001u},
      {0x0080, 0x0000, -128, 128, 0x00000080u},
      {0xFFFF, 0xFFFF, -1, -1, 4294967295u},
      {0x7FFF, 0x8000, -1, 32767, 0x80007FFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg06);
    bus_->write_register(0, 0x06, c.reg06);
    bus_->write_register(0, 0x08, c.reg08);
    EXPECT_EQ(hw::P9050_ReadQWByte(port + 6), c.byte);
    EXPECT_EQ(hw::P9050_ReadQWWord(port + 6), c.word);
    EXPECT_EQ(hw::P9050_ReadQWDword(port + 6), c.dword);
  }
  hw::P9050_WriteQWWord(port + 6, -32767);
  EXPECT_EQ(bus_->read_register(0, 0x06), 0x8001);
  hw::P9050_WriteQWDword(port + 6, 0xFFFFFFFFu);
  EXPECT_EQ(bus_->read_register(0, 0x06), 0xFFFF);
  EXPECT_EQ(bus_->read_register(0, 0x08), 0xFFFF);
  // The dword write sends its low half to 0x06 and its high half to 0x08.
  hw::P9050_WriteQWDword(port + 6, 0x12345678u);
  EXPECT_EQ(bus_->read_register(0, 0x06), 0x5678);
  EXPECT_EQ(bus_->read_register(0, 0x08), 0x1234);
  // 0x06 is cleared first, so a byte write of -128 shows as 0x0080 and leaves the high byte alone.
  bus_->write_register(0, 0x06, 0);
  hw::P9050_WriteQWByte(port + 6, -128);
  EXPECT_EQ(bus_->read_register(0, 0x06), 0x0080);
  EXPECT_TRUE(bus_->refused().empty());
}

// ---- A driver that lies or says nothing --------------------------------------

uint32_t reported_found = 0;

// Overwrites the scan answer's count with reported_found, whatever the request's status.
WdStatus Overcounting(WdDriverHandle handle, uint32_t code, void* record, uint32_t size) {
  WdStatus status = WdSendRequest(handle, code, record, size);
  if (code == WD_REQ_PCI_SCAN) static_cast<WdPciScanRequest*>(record)->found = reported_found;
  return status;
}

// Fails every request.
WdStatus Silent(WdDriverHandle, uint32_t, void*, uint32_t) { return WDS_FAILED; }

// Fails only configuration reads and writes, and passes everything else on.
WdStatus SilentOnConfiguration(WdDriverHandle handle, uint32_t code, void* record, uint32_t size) {
  if (code == WD_REQ_PCI_CONFIG) return WDS_FAILED;
  return WdSendRequest(handle, code, record, size);
}

TEST_F(DriverRequests, TheDriversCountIsNeverTrustedBeyondTheRecord) {
  Start("card; card");
  reported_found = 100000;
  hw::SetDriverRequestSender(Overcounting);
  // Entries beyond the two cards hold slot 0 of bus 0, where nothing answers.
  EXPECT_EQ(CountCards(1).result, 2u);
  // The reported 100000 is cut to 100, and every entry is counted.
  EXPECT_EQ(hw::P9050_CountCards(0x11E3, 0x1B), 100u);
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0xFFFFFFFF, nullptr, nullptr, 0), 100u);
  uint32_t indices[3] = {kNone, kNone, kNone};
  // The capacity of 3 bounds the list, but only two cards match, so indices[2] stays kNone.
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0x121111E3, indices, nullptr, 3), 2u);
  EXPECT_EQ(indices[1], 1u);
  EXPECT_EQ(indices[2], kNone);
}

TEST_F(DriverRequests, AnUnansweredRequestNeverMatches) {
  Start("card; card");
  hw::SetDriverRequestSender(SilentOnConfiguration);
  // Without configuration reads, no card's subsystem can be matched, so nothing is counted, for
  // 0x121111E3 and for 0 alike.
  EXPECT_EQ(CountCards(1).result, 0u);
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0x121111E3, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0, nullptr, nullptr, 0), 0u);
  // All ones asks for every device found, without reading the dword.
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0xFFFFFFFF, nullptr, nullptr, 0), 2u);

  // With every request failing, the version is 0. P9050_CountCards then reports a version error
  // instead of "no cards found".
  hw::SetDriverRequestSender(Silent);
  const hw::PortAddr port = 0xD000;
  EXPECT_EQ(CountCards(1).result, 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "no QL5232/QL5130 cards found\n");
  EXPECT_EQ(hw::P9050_ReadQWWord(port), 0);
  EXPECT_EQ(hw::P9050_ReadQWDword(port), 0u);
  EXPECT_EQ(hw::GetWinDriverVersion(), 0);
  EXPECT_EQ(hw::P9050_CountCards(0x11E3, 0x1B), 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "error - Incorrect WinDriver version\n");
}

TEST_F(DriverRequests, CountQwCardsNeverWritesPastTheCallersArrays) {
  // Card 1 has subsystem 5, so four cards match 0x121111E3.
  Start("card; card subsystem=0x5; card; card; card");
  uint32_t indices[3] = {kNone, kNone, kNone};
  PciCardSlot slots[3] = {};
  slots[2].slot = kNone;
  // The capacity is 2, so only cards 0 and 2 are listed, and the count stops at 2. Card 2 sits at
  // slot 4 + 2 = 6.
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0x121111E3, indices, slots, 2), 2u);
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[1], 2u);
  EXPECT_EQ(indices[2], kNone);
  EXPECT_EQ(slots[1].slot, 6u);
  EXPECT_EQ(slots[2].slot, kNone);
  // Without lists the capacity does not limit the count.
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0x121111E3, nullptr, nullptr, 0), 4u);
  // Only card 1 matches subsystem 5.
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0x5, indices, nullptr, 3), 1u);
  EXPECT_EQ(indices[0], 1u);
  // All ones counts all five cards, including the one with another subsystem.
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x1B, 0xFFFFFFFF, nullptr, nullptr, 0), 5u);
}

TEST_F(DriverRequests, CountTexts) {
  // The second card has vendor and device ids of 0, for the 0, 0 query below.
  Start("card; card vendor=0 device=0");
  EXPECT_EQ(hw::P9050_CountQWCards(0x10B5, 0x9050, 0xFFFFFFFF, nullptr, nullptr, 0), 0u);
  // Each id pair has its own "not found" text: the 0x10B5 and 0x9050 pair names the PLX9050, a
  // 0x11E3 vendor names the QL cards, and any other pair gives the plain text.
  EXPECT_STREQ(hw::P9050_ErrorString, "no PLX9050 cards found\n");
  EXPECT_EQ(hw::P9050_CountQWCards(0x11E3, 0x9050, 0xFFFFFFFF, nullptr, nullptr, 0), 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "no QL5232/QL5130 cards found\n");
  EXPECT_EQ(hw::P9050_CountCards(0x10B5, 0x9054), 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "no cards found\n");
  EXPECT_EQ(hw::P9050_CountCards(0x11E3, 0x1B), 1u);
  EXPECT_STREQ(hw::P9050_ErrorString, "");
  // The pair 0, 0 asks whether a device with both ids 0 is present.
  EXPECT_EQ(hw::P9050_CountCards(0, 0), 1u);
  Start("card; card");
  // Without a device whose ids are both 0, the answer is 0.
  EXPECT_EQ(hw::P9050_CountCards(0, 0), 0u);
}

TEST_F(DriverRequests, DriverVersion) {
  Start("driver version=1229; card");
  EXPECT_EQ(hw::GetWinDriverVersion(), 1229);
  // Version 1229 is refused by the count, while 1230 is accepted elsewhere.
  EXPECT_EQ(hw::P9050_CountCards(0x11E3, 0x1B), 0u);
  EXPECT_STREQ(hw::P9050_ErrorString, "error - Incorrect WinDriver version\n");
  Stop();
  // No driver at all.
  EXPECT_EQ(hw::GetWinDriverVersion(), -1);
}

TEST_F(DriverRequests, RegisterWinDriverTakesTheKitsHandle) {
  Start("card");
  EXPECT_EQ(hw::qw_hWD, WDC_GetWDHandle());
  Stop();
  // After Stop, registering sets qw_hWD to no handle and leaves the kit's error text for
  // PLX_GetLastErr.
  hw::RegisterWinDriver();  // nothing installed: the kit has no driver
  EXPECT_EQ(hw::qw_hWD, WD_NO_DRIVER_HANDLE);
  EXPECT_STREQ(hw::PLX_GetLastErr(), "Failed to initialize the WDC library. Error 0x20000102 - Driver not available\n");
}

}  // namespace

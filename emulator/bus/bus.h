// The emulated PCI bus: cards of the device models (emulator/models: the
// MRZ-400 and its look-alikes, the bare and the PLX 9050/9054 bridges, the
// card with its own DMA engine; card_models.h lists them) behind the kit
// layer's backend interface. The bus knows a model only by its record
// (card_model.h): it looks the card's record up once per access.
//
// All persistent card state (configuration space and every model's state:
// registers, EEPROMs, memories) lives in one position-independent region guarded
// by a process-shared robust mutex: private memory for a bus of one process,
// or a file (e.g. /dev/shm/name) that several processes map, so that they see
// one set of cards. Device handles, window addresses and virtual time stay per
// process.
//
// The bus is dormant unless a process builds one and installs it (tests), or
// the environment selects it (environment.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/models/card_models.h"
#include "platform/kit/backend.h"

namespace emu {

inline constexpr uint32_t kMaxCards = 8;

struct BusSpec {
  std::vector<CardSpec> cards;
  unsigned driver_width = 0;  // request set the driver serves: 32, 64, or 0 = the client's
  uint32_t driver_version = 1230;
  int64_t ns_per_access = 1000;  // virtual time per register access
  int64_t ns_per_byte = 10;      // virtual time per block-transfer byte
  bool virtual_clock = true;     // processes configured from the environment
};

// Where card `index` of a bus sits: the bus, slot and function its spec
// gives, the slot 4 + index when it gives none.
inline PciCardSlot card_location(const CardSpec& spec, uint32_t index) {
  return PciCardSlot{spec.bus, spec.slot == 0xFFFFFFFFu ? 4 + index : spec.slot, spec.function};
}

// Identity of one card on the bus (part of the shared region).
struct CardIdentity {
  uint32_t model;  // CardModel: the number of its model in the list
  uint32_t vendor_id;
  uint32_t device_id;
  uint32_t subsystem;
  PciCardSlot slot;
  uint32_t reg_window_memory;  // space 0 memory-mapped
  uint32_t reg_window_align_64k;
  uint32_t num_spaces;
  uint32_t fail_open_at;
  uint32_t opens;   // opens so far, every process counted
  uint32_t absent;  // 1: the card is not on the bus (taken out, or not yet put in)
  uint64_t space_size[kMaxCardSpaces];
  uint8_t config[256];
};

class Bus final : public platform::kit::Backend, public std::enable_shared_from_this<Bus> {
 public:
  // A bus for this process alone.
  static std::shared_ptr<Bus> create(const BusSpec& spec, std::string* error = nullptr);
  // Creates the shared region at `path` (it must not exist yet) and attaches.
  static std::shared_ptr<Bus> create_shared(const BusSpec& spec, const std::string& path, std::string* error = nullptr);
  // Attaches to an existing shared region. A file that is not a sound region
  // of this build (its header, its lock, every card's identity and state
  // checked) is refused with the reason in `error`; so is one whose lock
  // stays held longer than `lock_wait` by a thread that does not exist (a
  // copied file). A holder that lives is waited for on, up to 30 times
  // `lock_wait` in all: another process that uses the bus lets go, however
  // long a busy machine keeps it from running.
  static std::shared_ptr<Bus> attach(const std::string& path, std::string* error = nullptr,
                                     std::chrono::milliseconds lock_wait = std::chrono::milliseconds(2000));
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Makes this bus the kit's backend for the whole process (and switches the
  // clock to virtual time when `virtual_clock`); uninstall() returns to "none".
  void install();
  static void uninstall();

  bool uses_virtual_clock() const;
  size_t card_count() const;
  CardIdentity identity(size_t card) const;
  // Run f on the card's state under the bus lock (probes, fault switches),
  // when its model keeps a state of that type (false: f did not run):
  // with_card on an MRZ-400 and its look-alikes, with_bridge on a PLX bridge
  // (f also gets the configuration space), with_xil on a XilDma card.
  bool with_card(size_t card, const std::function<void(Mrz400State&)>& f);
  bool with_bridge(size_t card, const std::function<void(PlxBridgeState&, uint8_t* config)>& f);
  bool with_xil(size_t card, const std::function<void(XilDmaState&, uint8_t* config)>& f);
  // Every register and configuration access of the models that log them
  // (the PLX bridges) and every kit sleep, in order, since the last
  // clear_probes() (per process).
  std::vector<PlxAccess> plx_accesses() const;
  // Interrupt line of a PLX bridge model. Interrupts stay in the process:
  // only a change made here (these helpers, with_bridge, a register write of
  // this process) wakes this process's interrupt dispatchers.
  // Level of a local interrupt input (9050: 1 LINTi1, 2 LINTi2; 9054: 1).
  void set_local_interrupt(size_t card, uint32_t input, bool active);
  // Ends a 9054 DMA transfer on the channel as the DMA engine does.
  void finish_dma(size_t card, uint32_t channel);
  // Fault switch (per process): the next `count` register writes of a PLX
  // bridge model that touch `offset` fail with WDS_FAILED and change nothing.
  void fail_register_writes(size_t card, uint32_t offset, uint32_t count);

  // Register access as the driver performs it (counts, costs time) in the
  // space of the card's registers (its model's record says which: on a PLX
  // bridge its register file, on a XilDma card the engine's register
  // window). An access beyond that space reads all ones and writes nothing.
  uint16_t read_register(size_t card, uint32_t offset);
  void write_register(size_t card, uint32_t offset, uint16_t value);

  // Per-process probes.
  std::vector<uint32_t> received_codes() const;  // every request code, known or not
  std::vector<std::string> refused() const;      // requests and accesses refused
  uint64_t lock_recoveries() const;              // locks taken over from a dead holder
  void clear_probes();

  // Per-process settings.
  void set_costs(int64_t ns_per_access, int64_t ns_per_byte);
  void set_driver_width(unsigned bits);  // 0: serve the client's width

  // For the robustness tests: takes the bus lock and never gives it back.
  void lock_and_abandon();
  // For tests that must know that a process is held up inside an access:
  // whether a thread waits for the bus lock now (the waiters bit of the
  // lock's word, read without the lock).
  bool lock_waited_for() const;
  // Per process: `observer` runs at every access this process makes to a
  // card's address spaces (registers, memories, block transfers; not its
  // configuration space), with the card's number, under the bus lock, so it
  // must not call the bus. An empty one observes nothing.
  void observe_accesses(std::function<void(size_t card)> observer);

  // The card leaves the bus, or (with insert_card) comes onto it, as a card
  // taken out of or put into its slot between two start-ups; every process
  // on a shared bus sees it. A card that is not on the bus is listed by no
  // scan, answers no configuration cycle, cannot be opened, and its address
  // spaces answer no access (an open device of it reaches nothing). Each is
  // false when there is no such card, or when another card that is on the
  // bus takes the place (insert_card).
  bool remove_card(size_t card);
  bool insert_card(size_t card);

  // Backend.
  const char* name() const override { return "emulated PCI bus"; }
  bool driver_present() override { return true; }
  void set_client_width(unsigned bits) override;
  uint32_t driver_version() override;
  unsigned request_width() override;
  void note_request(uint32_t code) override;
  uint32_t scan(uint32_t vendor_id, uint32_t device_id, WdPciId* ids, PciCardSlot* slots, uint32_t max) override;
  WdStatus config_read(const PciCardSlot& slot, uint32_t offset, void* buffer, uint32_t bytes) override;
  WdStatus config_write(const PciCardSlot& slot, uint32_t offset, const void* buffer, uint32_t bytes) override;
  WdStatus device_info(const PciCardSlot& slot, platform::kit::DeviceInfo* info) override;
  WdStatus device_open(const PciCardSlot& slot, platform::kit::DeviceInfo* info, uint64_t* token) override;
  void device_close(uint64_t token) override;
  // An opening reaches its own card only: once the card has left the bus
  // (also when another card took its slot), refused with
  // WDS_DEVICE_NOT_FOUND.
  WdStatus device_config_read(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes) override;
  WdStatus device_config_write(uint64_t token, uint32_t offset, const void* buffer, uint32_t bytes) override;
  WdStatus device_here(uint64_t token) override;
  WdStatus port_read(uint64_t port, unsigned width, uint64_t* value) override;
  WdStatus port_write(uint64_t port, unsigned width, uint64_t value) override;
  WdStatus mem_read(uint64_t address, unsigned width, uint64_t* value) override;
  WdStatus mem_write(uint64_t address, unsigned width, uint64_t value) override;
  WdStatus mem_block_read(uint64_t address, void* buffer, uint64_t bytes) override;
  WdStatus mem_block_write(uint64_t address, const void* buffer, uint64_t bytes) override;
  WdStatus mem_write32_block(uint64_t address, const uint32_t* words, uint64_t count) override;
  bool owns_window(uintptr_t address) override;
  void sleep_us(uint32_t microseconds, uint32_t options) override;
  bool interrupt_active(uint64_t token) override;
  // A card on a shared region is named after the region's file (every
  // process attached to it finds the same locks in the machine's lock
  // directory); the cards of a bus of this process alone keep their locks in
  // a directory of the bus's own, removed with it or at the process's end.
  platform::kit::CardLockPlace card_lock_place(const PciCardSlot& slot) override;

  struct Impl;

 private:
  explicit Bus(std::unique_ptr<Impl> impl);
  WdStatus block_transfer(uint64_t address, void* buffer, uint64_t bytes, bool read);
  WdStatus refuse_config(const void* buffer, uint32_t offset, uint32_t bytes);
  void card_config_read(uint32_t card, uint32_t offset, void* buffer, uint32_t bytes);
  void card_config_write(uint32_t card, uint32_t offset, const void* buffer, uint32_t bytes);
  int opened_card(uint64_t token, WdStatus* status);
  WdStatus device_config(uint64_t token, uint32_t offset, void* buffer, uint32_t bytes, bool read);
  WdStatus refuse_access(const char* what, bool no_value, unsigned width);
  WdStatus model_failed(const char* what, uint64_t address, uint32_t card);
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu

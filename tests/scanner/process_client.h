// Whole processes for the process tests: mrz_client hosts the shared
// library (loading it scans the cards) and answers one command a line;
// mrzemu acts on the shared emulated bus as a third party. Programs are
// started the way CTest starts the test itself: through MRZ_TEST_EMULATOR
// when that is set.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/bus/bus.h"
#include "tests/scanner/emulated_cards.h"
#include "tests/build_program.h"
#include "tests/start_program.h"

extern char** environ;

namespace mrz_test {

// A host process running mrz_client on the shared library, with an
// environment of its own (the MRZ_EMU_ variables of this process left out).
// Commands go to its stdin, one answer a line back; its stderr goes to
// `stderr_file` when one is named.
class Client {
 public:
  explicit Client(const std::vector<std::string>& env, const std::string& stderr_file = "") {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
    testing_support::ChildStreams streams;
    streams.in = to_child[0];
    streams.out = from_child[1];
    streams.err_path = stderr_file;
    std::vector<std::string> strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string s = *e;
      if (s.rfind("MRZ_EMU_", 0) != 0) strings.push_back(s);
    }
    for (const std::string& s : env) strings.push_back(s);
    pid_ = testing_support::start_program(testing_support::program_argv(MRZ_CLIENT, {MRZ64_LIBRARY}), &strings, streams);
    EXPECT_GT(pid_, 0);
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }

  ~Client() { finish(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a command without waiting for its answer.
  void send(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
  }

  // The next answer line.
  std::string answer() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "<no answer>";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }

  pid_t pid() const { return pid_; }

  // Sends a signal; with SIGKILL (and any signal that ends it) waits for
  // the end. The wait status.
  int kill_with(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return wait_end();
  }

  // Ends the process normally; its exit status.
  int finish() { return end_by("exit"); }

  // Sends a command that ends the process (none: closes its input only,
  // which ends a program that reads it to its end); the wait status.
  int end_by(const std::string& command) {
    if (pid_ <= 0) return -1;
    if (!command.empty()) std::fprintf(in_, "%s\n", command.c_str());
    return wait_end();
  }

 private:
  int wait_end() {
    std::fclose(in_);
    std::fclose(out_);
    int status = -1;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

  pid_t pid_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// "result type in_use init" of module 0, without base and serial.
inline std::string status_of(Client& c) {
  std::istringstream in(c.ask("info 0"));
  std::string r, type, use, init;
  in >> r >> type >> use >> init;
  return r + " " + type + " " + use + " " + init;
}

// Runs a shell command; its standard output.
inline std::string run(const std::string& command) {
  return testing_support::run_shell(command).output;
}

// A directory of the test, empty (made anew), and its removal with all it
// holds; a directory of lock files needs no program of its own.
inline void fresh_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path, ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
}
inline void remove_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// mrzemu, started as the test's programs are.
inline std::string mrzemu_command() { return testing_support::program_command(MRZEMU); }

// A scratch path of this test process.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "mrz_process_" + std::to_string(getpid()) + "_" + name;
}

// Emulated cards shared through a state file (made by mrzemu), the cards'
// lock directory and an initialisation file with module 0 active in
// hardware mode: scratch files of the test, removed with it.
class SharedCards {
 public:
  SharedCards(const std::string& tag, const std::string& description) {
    state_ = temp_path("state_" + tag);
    locks_ = temp_path("locks_" + tag);
    ini_ = temp_path("ini_" + tag);
    std::remove(state_.c_str());
    fresh_dir(locks_);
    std::ofstream(ini_) << "MRZ400\n[MRZ_BASE]\nSIMULATION = 0\n[MRZ_MODULE1]\nACTIVE = 1\n";
    const std::string out = run(mrzemu_command() + " create " + state_ + " '" + description + "' 2>&1");
    EXPECT_EQ(out, "");
    std::string error;
    bus_ = emu::Bus::attach(state_, &error);
    EXPECT_TRUE(bus_) << error;
  }
  ~SharedCards() {
    bus_.reset();
    std::remove(state_.c_str());
    std::remove(ini_.c_str());
    remove_dir(locks_);
  }
  SharedCards(const SharedCards&) = delete;
  SharedCards& operator=(const SharedCards&) = delete;

  std::vector<std::string> env() const { return {"MRZ_EMU_STATE=" + state_, "MRZ_LOCK_DIR=" + locks_}; }
  const std::string& ini() const { return ini_; }
  const std::string& locks() const { return locks_; }
  // The bus this process attached to the state, also to act on it as
  // another process does (cards taken out, put in).
  const std::shared_ptr<emu::Bus>& bus() const { return bus_; }

  std::array<uint8_t, emu::kEepromSize> card_eeprom(std::size_t card) {
    return probe_card(*bus_, card, emu::mrz400_card_eeprom);
  }
  std::array<uint8_t, emu::kEepromSize> box_eeprom(std::size_t card) {
    return probe_card(*bus_, card, emu::mrz400_box_eeprom);
  }
  bool in_use(std::size_t card) { return probe_card(*bus_, card, emu::mrz400_in_use); }
  // The path of one of the card's lock files ("bus", "claim", "wait").
  std::string lock_file(std::size_t card, const char* kind) {
    return locks_ + "/mrz400-" + bus_->card_lock_place(bus_->identity(card).slot).name + "." + kind;
  }
  bool running(std::size_t card) { return probe_card(*bus_, card, emu::mrz400_running); }
  // Whether a process holds the card's claim lock (looked at by taking it
  // for a moment when it is free).
  bool claim_held(std::size_t card) {
    const int fd = ::open(lock_file(card, "claim").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  }
  // Whether a thread of some process waits for the emulated bus now.
  bool bus_waited_for() const { return bus_->lock_waited_for(); }
  // Every access the card has counted (registers, curve memory, blocks),
  // whichever process made it.
  uint64_t accesses(std::size_t card) {
    return probe_card(*bus_, card, [](emu::Mrz400State& st) {
      uint64_t n = st.counters.mem_reads + st.counters.mem_writes + st.counters.block_bytes_read +
                   st.counters.block_bytes_written + st.counters.narrow_wide_accesses;
      for (uint32_t r = 0; r < emu::kRegisterCount; ++r) n += st.counters.reg_reads[r] + st.counters.reg_writes[r];
      return n;
    });
  }
  // f's result on the card's state, under the bus lock.
  template <typename F>
  auto probe(std::size_t card, F f) {
    return probe_card(*bus_, card, f);
  }

 private:
  std::string state_, locks_, ini_;
  std::shared_ptr<emu::Bus> bus_;
};

}  // namespace mrz_test

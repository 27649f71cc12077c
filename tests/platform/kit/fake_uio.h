// A stand-in for a UIO node (/dev/uioN): a pseudo-terminal in raw mode,
// linked where the node would be. What the test raises on the master side
// the backend reads as an interrupt count; what the backend writes (1
// unmask, 0 mask) the test reads there.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kittest {

class FakeUioNode {
 public:
  explicit FakeUioNode(const std::string& path) {
    termios raw{};
    cfmakeraw(&raw);
    int slave = -1;
    EXPECT_EQ(openpty(&master_, &slave, nullptr, &raw, nullptr), 0);
    char name[256] = {};
    EXPECT_EQ(ttyname_r(slave, name, sizeof name), 0);
    close(slave);
    std::filesystem::create_symlink(name, path);
  }
  ~FakeUioNode() { close(master_); }
  FakeUioNode(const FakeUioNode&) = delete;
  FakeUioNode& operator=(const FakeUioNode&) = delete;

  void raise(uint32_t count) { EXPECT_EQ(write(master_, &count, 4), 4); }
  // The next control word the backend wrote (-1 when none comes within 5 s).
  int64_t control() {
    uint32_t v = 0;
    size_t got = 0;
    for (int i = 0; i < 500 && got < 4; ++i) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        const ssize_t n = read(master_, reinterpret_cast<char*>(&v) + got, 4 - got);
        if (n > 0) got += static_cast<size_t>(n);
      }
    }
    return got == 4 ? int64_t{v} : -1;
  }

 private:
  int master_ = -1;
};

}  // namespace kittest

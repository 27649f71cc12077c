// Helpers of the tests in which several objects or processes write one data
// file: payloads that differ from block to block, a file object that frees
// itself, a data file made ready for blocks, and the listing of a file as a
// reader that did not write it finds it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "tests/datafile/test_files.h"

namespace datafile_test {

inline constexpr char kWriterId[] = "\x04MRZ Data\x04";

// Payload of block `no`: bytes that differ from block to block.
inline Bytes payload_of(uint32_t no, uint32_t length) {
  Bytes b(length);
  uint32_t x = no * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// A file object that frees itself.
struct Object {
  Object() { datafile::create_empty_file(&f); }
  ~Object() { datafile::unlink_qwfile(&f); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  // Opens an existing data file as a reader that did not write it.
  bool open(const std::string& path) {
    return datafile::open_qwfile(&f, path.c_str(), nullptr) == 1 && datafile::valid_qwfile(&f, kWriterId, 0) > 0;
  }
  datafile::_file_class f{};
};

inline std::string setup_of(const std::string& line) { return line + '\0' + '\0'; }

// A new data file with its sections and a measurement area of
// `area_records` records of 4 bytes, the object left holding it; `blocks`
// fixed-size blocks numbered from 1.
inline void make_data_file(Object& o, const std::string& path, uint32_t data_block_length, const std::string& title,
                           int blocks = 0, int16_t area_records = 1) {
  using namespace datafile;
  ASSERT_EQ(create_qwfile(&o.f, path.c_str(), nullptr), 1);
  const std::string info = "TITLE : " + title + '\0' + '\0';
  ASSERT_EQ(put_info(&o.f, kWriterId, 0x3000, info.c_str()), 0);
  ASSERT_EQ(put_body(&o.f, setup_of("GAIN = 2").c_str()), 0);
  const Bytes meas(static_cast<size_t>(area_records) * 4, 0x4D);
  ASSERT_EQ(put_measure_info(&o.f, meas.data(), area_records, 4, data_block_length), area_records * 4);
  for (int i = 1; i <= blocks; ++i)
    ASSERT_GT(put_data_block(&o.f, i, 2, 0, payload_of(static_cast<uint32_t>(i), data_block_length).data()), 0);
}

// Block numbers and payload lengths as the lister reports them.
struct Listing {
  int ok = 0;
  std::vector<uint32_t> numbers;
  std::vector<uint32_t> lengths;
  uint32_t data_block_length = 0;
};

inline Listing list_blocks(const std::string& path) {
  using namespace datafile;
  Listing l;
  Object o;
  if (!o.open(path)) return l;
  int total = 0;
  if (get_data_info(&o.f, &total, nullptr, nullptr, nullptr) != 1 || total < 0) return l;
  l.numbers.resize(static_cast<size_t>(total));
  l.lengths.resize(static_cast<size_t>(total));
  l.ok = get_extended_data_info(&o.f, &total, &l.data_block_length, l.numbers.data(), l.lengths.data(), nullptr,
                                nullptr, nullptr);
  return l;
}

// The payload block `no` of `length` bytes was written with.
using PayloadOf = std::function<Bytes(uint32_t no, uint32_t length)>;

// The block headers of a file's image, walked here from the header's
// first_block_offset through next_block_offset as far as they lie inside the
// image: block number -> header.
inline std::map<uint32_t, datafile::_data_block_header> block_headers(const Bytes& image) {
  using namespace datafile;
  std::map<uint32_t, _data_block_header> found;
  if (image.size() < kHeaderSize) return found;
  const _qwfile_header h = decode_header(image.data());
  int64_t pos = h.first_block_offset;
  for (int64_t n = 0; n < h.long_block_count && pos >= 0 &&
                      pos + static_cast<int64_t>(kBlockHeaderSize) <= static_cast<int64_t>(image.size());
       ++n) {
    const _data_block_header bh = decode_block_header(image.data() + pos);
    const uint32_t no = bh.block_no;  // a copy: the record is packed
    const int64_t next = bh.next_block_offset;
    found.emplace(no, bh);
    if (next <= pos) break;
    pos = next;
  }
  return found;
}

// Every block of `expected` (number -> payload length) is listed once, no
// other block is, and each reads back as written through every reader of
// blocks: get_data_block, get_extended_data_block (plain blocks: it does not
// inflate) and the reader of memory images over the whole file (which gives
// an archive as it lies in the file). Every buffer is of the length the
// reader's object was told (a validator's data_block_length and extension
// area).
inline void expect_blocks(const std::string& path, const std::map<uint32_t, uint32_t>& expected,
                          const std::string& what, const PayloadOf& payload = payload_of) {
  using namespace datafile;
  const Listing l = list_blocks(path);
  ASSERT_EQ(l.ok, 1) << what;
  std::map<uint32_t, uint32_t> listed;
  for (size_t i = 0; i < l.numbers.size(); ++i) {
    EXPECT_EQ(listed.count(l.numbers[i]), 0u) << what << ": block " << l.numbers[i] << " listed twice";
    listed[l.numbers[i]] = l.lengths[i];
  }
  EXPECT_EQ(listed, expected) << what;
  Object o;
  ASSERT_TRUE(o.open(path)) << what;
  const uint32_t told = o.f.header->data_block_length;
  const uint16_t ext = o.f.header->block_ext_length;
  const Bytes image = read_bytes(path);
  const auto headers = block_headers(image);
  _qwfile_header image_header = decode_header(image.data());
  for (const auto& [no, length] : expected) {
    const Bytes want = payload(no, length);
    ASSERT_LE(length, told) << what << ": block " << no;
    const auto same = [&](const uint8_t* got) { return std::equal(want.begin(), want.end(), got); };
    auto buf = std::make_unique<uint8_t[]>(told == 0 ? 1 : told);
    EXPECT_GT(get_data_block(&o.f, static_cast<int>(no), 0, nullptr, nullptr, buf.get()), 0) << what << ": " << no;
    EXPECT_TRUE(same(buf.get())) << what << ": block " << no << " differs";

    const auto at = headers.find(no);
    ASSERT_NE(at, headers.end()) << what << ": block " << no << " not in the chain";
    // Copies: the record is packed.
    const bool archive = (at->second.block_type & 0x1000) != 0;
    const int64_t data_offset = at->second.data_offset;
    const int32_t next_offset = at->second.next_block_offset;
    if (!archive) {
      auto plain = std::make_unique<uint8_t[]>(told == 0 ? 1 : told);
      auto info = std::make_unique<uint8_t[]>(ext == 0 ? 1 : ext);
      EXPECT_GT(get_extended_data_block(&o.f, static_cast<int>(no), 0, nullptr, nullptr, plain.get(), info.get()), 0)
          << what << ": extended reader, block " << no;
      EXPECT_TRUE(same(plain.get())) << what << ": extended reader, block " << no << " differs";
    }
    auto copy = std::make_unique<uint8_t[]>(told == 0 ? 1 : told);
    EXPECT_EQ(get_data_block_from_buffer(image.data(), static_cast<int32_t>(image.size()), &image_header,
                                         static_cast<int>(no), 0, nullptr, nullptr, copy.get()),
              next_offset)
        << what << ": image reader, block " << no;
    if (archive) {
      // The image reader gives the archive as the file holds it.
      EXPECT_TRUE(next_offset > data_offset &&
                  std::equal(image.begin() + data_offset, image.begin() + next_offset, copy.get()))
          << what << ": image reader, archive " << no;
    } else {
      EXPECT_TRUE(same(copy.get())) << what << ": image reader, block " << no << " differs";
    }
  }
}

// Blocks 1 to n of length `length`, as make_data_file and append_in_child
// write them.
inline std::map<uint32_t, uint32_t> numbered(uint32_t from, uint32_t to, uint32_t length) {
  std::map<uint32_t, uint32_t> m;
  for (uint32_t no = from; no <= to; ++no) m[no] = length;
  return m;
}

inline int64_t size_of(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

// Runs `work` in a child process; true when it ended with status 0.
inline bool in_child(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(work());
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another process opens the file and appends fixed-size blocks from..to.
inline bool append_in_child(const std::string& path, uint32_t from, uint32_t to, uint32_t length) {
  return in_child([&] {
    Object o;
    if (!o.open(path)) return 3;
    for (uint32_t no = from; no <= to; ++no)
      if (datafile::put_data_block(&o.f, static_cast<int>(no), 2, 0, payload_of(no, length).data()) <= 0) return 4;
    return 0;
  });
}

// Another program saves its own measurement (4 blocks of 128 bytes, numbered
// 101 to 104) under `target` in a process of its own, and renames it to
// `rename_to` when that is given.
inline bool save_other_measurement(const std::string& target, const std::string& rename_to = {}) {
  return in_child([&] {
    using namespace datafile;
    Object o;
    if (create_qwfile(&o.f, target.c_str(), nullptr) != 1) return 3;
    const std::string info = std::string("TITLE : the other program's measurement") + '\0' + '\0';
    const uint8_t meas[8] = {};
    if (put_info(&o.f, kWriterId, 0x3000, info.c_str()) != 0 || put_measure_info(&o.f, meas, 2, 4, 128) != 8) return 4;
    for (uint32_t no = 101; no <= 104; ++no)
      if (put_data_block(&o.f, static_cast<int>(no), 2, 0, payload_of(no, 128).data()) <= 0) return 5;
    close_file(&o.f);
    if (!rename_to.empty() && std::rename(target.c_str(), rename_to.c_str()) != 0) return 6;
    return 0;
  });
}

// ---- a writer stopped inside its write ----------------------------------------

// The child's end of the pipe that tells the parent the child stopped inside
// a write, and the end of the pipe on which it waits to go on (-1: it waits
// to be killed).
inline int g_stopped_fd = -1;
inline int g_go_fd = -1;

inline void stop_here() {
  const char c = 's';
  (void)!::write(g_stopped_fd, &c, 1);
  char go = 0;
  if (g_go_fd >= 0 && ::read(g_go_fd, &go, 1) == 1) return;
  for (;;) ::pause();
}

// Stops a writer at its (first) write of g_stop_length bytes, half of them
// written; told to go on, the writer writes the other half.
inline uint32_t g_stop_length = 0;
inline ssize_t stop_in_write(int fd, const void* b, size_t n) {
  if (n == g_stop_length) {
    g_stop_length = 0;
    const ssize_t half = ::write(fd, b, n / 2);
    stop_here();
    return half;
  }
  return ::write(fd, b, n);
}

// What a writer's call gave in the child: its result and the object's error.
struct Outcome {
  int64_t result = -1;
  int error = -1;
  bool ran = false;  // false: the child did not report it
};

// A child process that runs writer calls on a reader's object of the file;
// the first stops inside its write (stop_here), holding what the writer holds
// there. Built with one write, the child waits there to be killed by kill()
// or at the end of this object; built with calls, go() lets the stopped call
// finish, and each further go() runs the next call, in the child's order.
class StoppedWriter {
 public:
  using Call = std::function<int64_t(datafile::_file_class*)>;
  StoppedWriter(const std::string& path, const std::function<void(datafile::_file_class*)>& write)
      : StoppedWriter(path, {[write](datafile::_file_class* f) -> int64_t {
                        write(f);
                        ::_exit(4);  // the writer was to stop inside its write
                      }},
                      false) {}
  StoppedWriter(const std::string& path, const std::vector<Call>& calls, bool goes_on = true) {
    int report[2], go[2];
    if (::pipe(report) != 0) return;
    if (::pipe(go) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(go[1]);
      g_stopped_fd = report[1];
      g_go_fd = goes_on ? go[0] : -1;
      Object o;
      if (!o.open(path)) ::_exit(3);
      for (size_t i = 0; i < calls.size(); ++i) {
        char c = 0;
        if (i > 0 && ::read(go[0], &c, 1) != 1) ::_exit(5);
        Outcome out;
        out.result = calls[i](&o.f);
        out.error = datafile::error_file(&o.f);
        out.ran = true;
        if (::write(report[1], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) ::_exit(6);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    report_ = report[0];
    go_ = go[1];
    char got = 0;
    stopped_ = pid_ > 0 && ::read(report_, &got, 1) == 1 && got == 's';
  }
  ~StoppedWriter() {
    kill();
    if (report_ >= 0) ::close(report_);
    if (go_ >= 0) ::close(go_);
  }
  StoppedWriter(const StoppedWriter&) = delete;
  StoppedWriter& operator=(const StoppedWriter&) = delete;
  bool stopped() const { return stopped_; }
  // Lets the stopped call go on, or runs the next one: what it gave.
  Outcome go() {
    Outcome out;
    const char c = 'g';
    if (pid_ <= 0 || ::write(go_, &c, 1) != 1) return out;
    size_t got = 0;
    auto* p = reinterpret_cast<char*>(&out);
    while (got < sizeof out) {
      const ssize_t r = ::read(report_, p + got, sizeof out - got);
      if (r <= 0) return Outcome{};
      got += static_cast<size_t>(r);
    }
    return out;
  }
  // Kills the child: true when it was still inside the write.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  int go_ = -1;
  bool stopped_ = false;
};

}  // namespace datafile_test

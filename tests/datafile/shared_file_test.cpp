// One data file in the hands of several objects and processes: the writers
// of the sections and the measurement area against other writers' blocks and
// against a file replaced or rewritten under them, the one writers' lock and
// what a writer says when it finds it held, and the arrays a reader sized by
// an earlier call while another writer changed the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/runtime_file.h"
#include "support/large_file.h"
#include "tests/datafile/shared_files.h"
#include "tests/datafile/test_files.h"
#include "tests/start_program.h"
#include "tests/support/hang_guard.h"

using namespace datafile;
using namespace datafile_test;

namespace {

constexpr uint32_t kBlockLen = 64;
constexpr int16_t kAreaRecords = 2;  // of 4 bytes

// put_body of "GAIN = 2", as make_data_file writes it, is 28 bytes long; a
// binary setup of 15 bytes takes as many (with its two markers).
const std::string kSameLengthBinary = std::string("\x0F\0\0\0", 4) + "binary setup...";

// The writer's call at the place of the setup section (the position a writer
// that rewrites the setup in place chooses), as the record knows it.
int32_t in_place(_file_class* f, const std::function<int32_t(_file_class*)>& put_it) {
  if (seek_file(f, f->header->setup_offset, rt::kFromStart) != f->header->setup_offset) return -2;
  return put_it(f);
}

// Every writer of the sections and the area, in a form the file of
// make_data_file (no blocks yet) takes.
struct FrontWriter {
  const char* what;
  std::function<int32_t(_file_class*)> write;
  int32_t failure;
};
const std::vector<FrontWriter>& front_writers() {
  static const std::vector<FrontWriter> writers = {
      {"put_measure_info, the area of its size",
       [](_file_class* f) { return put_measure_info(f, "ABCDEFGH", kAreaRecords, 4, kBlockLen); }, 0},
      {"put_body in place",
       [](_file_class* f) {
         return in_place(f, [](_file_class* g) { return put_body(g, setup_of("GAIN = 3").c_str()); });
       },
       -1},
      {"put_bin_body in place",
       [](_file_class* f) {
         return in_place(f, [](_file_class* g) { return put_bin_body(g, kSameLengthBinary.c_str()); });
       },
       -1},
      {"put of the setup by its second name, in place",
       [](_file_class* f) {
         return in_place(f, [](_file_class* g) { return put(g, "*BODY", nullptr, 0, setup_of("GAIN = 4").c_str()); });
       },
       -1},
      {"put_info", [](_file_class* f) { return put_info(f, kWriterId, 0x3000, setup_of("TITLE : again").c_str()); },
       -1},
  };
  return writers;
}

// Every writer of the file: the block writers and the writers of the front.
struct AnyWriter {
  std::string what;
  std::function<int64_t(_file_class*)> write;
};
std::vector<AnyWriter> all_writers() {
  std::vector<AnyWriter> all = {
      {"put_data_block",
       [](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, payload_of(9, kBlockLen).data())}; }},
      {"put_long_data_block",
       [](_file_class* f) { return put_long_data_block(f, 9, 2, kBlockLen, 0, payload_of(9, kBlockLen).data()); }},
      {"put_extended_data_block",
       [](_file_class* f) {
         return int64_t{put_extended_data_block(f, 9, 2, 0, payload_of(9, kBlockLen).data(), nullptr)};
       }},
  };
  for (const FrontWriter& w : front_writers()) {
    all.push_back({w.what, [&w](_file_class* f) -> int64_t {
                     // A writer of the front writes into the open file.
                     if (reopen_file(f) < 0) return -3;
                     const int32_t r = w.write(f);
                     const int code = error_file(f);
                     close_file(f);
                     f->error = code;  // as the block writers leave it
                     return r == w.failure ? 0 : 1;
                   }});
  }
  return all;
}

// ---- the writers of the front and other writers' blocks -------------------------

// A change of the sections or the area, made by the object that wrote the file
// (reopened, as a program that completes its file at the end does) after
// another process appended blocks to it.
struct LateChange {
  const char* what;
  int own_blocks;  // the object's blocks before the other process appended
  std::function<int32_t(_file_class*)> change;
  int32_t result;
  std::function<bool(_file_class* reader)> taken;  // the change as a reader finds it; null: refused
};

TEST(FrontWriters, AChangeKeepsEveryBlockOtherProcessesAppended) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const auto& w = front_writers();
  auto body_is = [](const char* want) {
    return [want](_file_class* r) {
      std::vector<char> body(64, 0);
      return get_body(r, body.data()) > 0 && std::strcmp(body.data(), want) == 0;
    };
  };
  const LateChange changes[] = {
      {w[0].what, 1, w[0].write, 8,
       [](_file_class* r) {
         char area[8] = {};
         return get_measure_info_n(r, area, sizeof area, nullptr, nullptr) == 8 &&
                std::memcmp(area, "ABCDEFGH", 8) == 0;
       }},
      {w[1].what, 1, w[1].write, 0, body_is("GAIN = 3")},
      {w[2].what, 1, w[2].write, 0,
       [](_file_class* r) {
         std::vector<char> bin(28, 0);
         return get_bin_body(r, bin.data()) == 28 && std::memcmp(bin.data() + 8, "binary setup...", 15) == 0;
       }},
      {w[3].what, 1, w[3].write, 0, body_is("GAIN = 4")},
      {"put_measure_info, an area of another size", 0,
       [](_file_class* f) { return put_measure_info(f, "ABCDEFGHIJKLMNOP", 4, 4, kBlockLen); }, 0, nullptr},
      {"put_measure_info, a lower block length", 0,
       [](_file_class* f) { return put_measure_info(f, "ABCDEFGH", kAreaRecords, 4, kBlockLen / 2); }, 0, nullptr},
      {w[4].what, 0, w[4].write, -1, nullptr},
      {"put_body in place, longer", 0,
       [](_file_class* f) {
         return in_place(f, [](_file_class* g) { return put_body(g, setup_of("GAIN = 22").c_str()); });
       },
       -1, nullptr},
      {"put_bin_body in place, shorter", 0,
       [](_file_class* f) {
         return in_place(f, [](_file_class* g) { return put_bin_body(g, std::string("\x02\0\0\0xy", 6).c_str()); });
       },
       -1, nullptr},
  };
  int n = 0;
  for (const LateChange& c : changes) {
    const std::string path = dir / ("front" + std::to_string(n++) + ".qdf");
    Object s;
    make_data_file(s, path, kBlockLen, "front", c.own_blocks, kAreaRecords);
    const uint32_t first = static_cast<uint32_t>(c.own_blocks) + 1;
    ASSERT_TRUE(append_in_child(path, first, first + 4, kBlockLen)) << c.what;
    const Bytes appended = read_bytes(path);

    ASSERT_GE(reopen_file(&s.f), 0) << c.what;
    EXPECT_EQ(c.change(&s.f), c.result) << c.what;
    close_file(&s.f);
    if (!c.taken) {
      EXPECT_EQ(read_bytes(path), appended) << c.what << ": the file changed";
    }
    expect_blocks(path, numbered(1, first + 4, kBlockLen), c.what);
    if (c.taken) {
      Object r;
      ASSERT_TRUE(r.open(path)) << c.what;
      EXPECT_TRUE(c.taken(&r.f)) << c.what << ": the change is not there";
    }
  }
}

// Where the object's path names another file, or the header on disk is
// neither the one the object left nor that with blocks added, every writer of
// the front refuses: its failure result, QWFILE_REOPEN, nothing written.
TEST(FrontWriters, AFileReplacedOrRewrittenUnderTheObjectIsRefused) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  struct Disturbance {
    const char* what;
    int own_blocks;
    std::function<bool(const std::string& path, const std::string& other)> apply;  // in another process
    std::map<uint32_t, uint32_t> blocks;                                           // the file's blocks afterwards
  };
  const Disturbance disturbances[] = {
      {"renamed over by another program's file of 4 blocks", 1,
       [](const std::string& path, const std::string& other) { return save_other_measurement(other, path); },
       numbered(101, 104, 128)},
      {"renamed over while the object holds its file open", 0,
       [](const std::string& path, const std::string& other) { return save_other_measurement(other, path); },
       numbered(101, 104, 128)},
      {"its area rewritten by another process with another size",
       0,
       [](const std::string& path, const std::string&) {
         return in_child([&] {
           Object o;
           if (!o.open(path) || reopen_file(&o.f) < 0) return 3;
           return put_measure_info(&o.f, "abcdefghijklmnop", 4, 4, kBlockLen) == 16 ? 0 : 4;
         });
       },
       {}},
  };
  int n = 0;
  for (const Disturbance& d : disturbances) {
    for (const FrontWriter& w : front_writers()) {
      const std::string what = std::string(d.what) + ": " + w.what;
      const std::string path = dir / ("run" + std::to_string(n) + ".qdf");
      const std::string other = dir / ("other" + std::to_string(n++) + ".qdf");
      Object s;
      make_data_file(s, path, kBlockLen, "ours", d.own_blocks, kAreaRecords);
      ASSERT_TRUE(d.apply(path, other)) << what;
      const Bytes theirs = read_bytes(path);
      // A closed object does not open another file under its path; one that
      // holds its file open gets to the writer, which refuses.
      if (reopen_file(&s.f) >= 0) {
        EXPECT_EQ(w.write(&s.f), w.failure) << what;
      }
      EXPECT_EQ(error_file(&s.f), QWFILE_REOPEN) << what;
      close_file(&s.f);
      EXPECT_EQ(read_bytes(path), theirs) << what;
      expect_blocks(path, d.blocks, what);
    }
  }
}

// ---- the writers' lock -------------------------------------------------------------

// A handle of the large-file layer on the file (rd_wrt as OpenLargeFile
// takes it), held until the returned release.
std::function<std::function<void()>(const std::string&)> large_file_handle(int rd_wrt) {
  return [rd_wrt](const std::string& path) -> std::function<void()> {
    const util::LargeFileHandle h = util::OpenLargeFile(path.c_str(), rd_wrt, 2, 0);
    EXPECT_NE(h, util::kInvalidLargeFileHandle);
    return [h] { util::CloseLargeFile(h); };
  };
}

// Every writer of the file takes the one lock: while another writer or a
// handle of the large-file layer holds the file, each waits its bound and
// fails with QWFILE_LOCKED, nothing written; a disk that takes nothing gives
// QWFILE_WRITE instead.
TEST(WritersLock, AHeldLockIsToldApartFromAFailedWrite) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  struct Holder {
    const char* what;
    // Holds the file while the writers try it; returns the release.
    std::function<std::function<void()>(const std::string& path)> hold;
    int code;
  };
  const Holder holders[] = {
      {"a handle of the large-file layer opened for writing", large_file_handle(0), QWFILE_LOCKED},
      {"a handle of the large-file layer opened for reading", large_file_handle(1), QWFILE_LOCKED},
      {"a block writer of another process, stopped inside its block",
       [](const std::string& path) -> std::function<void()> {
         g_stop_length = kBlockLen;
         auto child = std::make_shared<StoppedWriter>(path, [](_file_class* f) {
           rt::IoHooks hooks{};
           hooks.write = stop_in_write;
           rt::set_io_hooks(&hooks);
           put_data_block(f, 50, 2, 0, payload_of(50, kBlockLen).data());
         });
         EXPECT_TRUE(child->stopped());
         return [child] { EXPECT_TRUE(child->kill()); };
       },
       QWFILE_LOCKED},
      {"nothing, but every write past 10 bytes fails",
       [](const std::string&) -> std::function<void()> {
         auto limit = std::make_shared<FileSizeLimit>(10);
         return [limit]() mutable { limit.reset(); };
       },
       QWFILE_WRITE},
  };
  int n = 0;
  for (const Holder& h : holders) {
    for (const AnyWriter& w : all_writers()) {
      const std::string what = std::string(h.what) + ": " + w.what;
      const std::string path = dir / ("locked" + std::to_string(n++) + ".qdf");
      Object o;
      make_data_file(o, path, kBlockLen, "locked", 0, kAreaRecords);
      close_file(&o.f);
      blocks::set_lock_wait(50);
      const std::function<void()> release = h.hold(path);
      const Bytes held = read_bytes(path);
      EXPECT_EQ(w.write(&o.f), 0) << what;
      EXPECT_EQ(error_file(&o.f), h.code) << what;
      EXPECT_EQ(read_bytes(path), held) << what << ": the file changed";
      release();
      blocks::set_lock_wait(-1);
    }
  }
}

// A writer of the front waits for the lock as long as its bound allows.
TEST(WritersLock, AWriterOfTheFrontWaitsForTheLock) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const std::string path = dir / "wait.qdf";
  Object o;
  make_data_file(o, path, kBlockLen, "wait", 1, kAreaRecords);
  const util::LargeFileHandle holder = util::OpenLargeFile(path.c_str(), 1, 2, 0);
  ASSERT_NE(holder, util::kInvalidLargeFileHandle);
  std::atomic<bool> released{false};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    util::CloseLargeFile(holder);
  });
  EXPECT_GE(reopen_file(&o.f), 0);
  EXPECT_EQ(put_measure_info(&o.f, "ABCDEFGH", kAreaRecords, 4, kBlockLen), 8);
  EXPECT_TRUE(released) << "written while the handle held the file";
  release.join();
  close_file(&o.f);
  char area[8] = {};
  EXPECT_EQ(get_measure_info_n(&o.f, area, sizeof area, nullptr, nullptr), 8);
  EXPECT_EQ(std::string(area, 8), "ABCDEFGH");
}

// ---- emptying a file another writer holds -------------------------------------------

// A writer of another process stopped inside its write of `length` bytes
// (the first write of that length), holding the writers' lock; with `then`,
// it goes on when told and runs that call next.
std::unique_ptr<StoppedWriter> stopped_inside(const std::string& path, uint32_t length,
                                              const StoppedWriter::Call& write,
                                              const StoppedWriter::Call& then = nullptr) {
  g_stop_length = length;
  const auto stopping = [write](_file_class* f) {
    rt::IoHooks hooks{};
    hooks.write = stop_in_write;
    rt::set_io_hooks(&hooks);
    return write(f);
  };
  auto child = then ? std::make_unique<StoppedWriter>(path, std::vector<StoppedWriter::Call>{stopping, then})
                    : std::make_unique<StoppedWriter>(path, [stopping](_file_class* f) { stopping(f); });
  EXPECT_TRUE(child->stopped());
  return child;
}

StoppedWriter::Call block_writer(uint32_t no) {
  return [no](_file_class* f) {
    return int64_t{put_data_block(f, static_cast<int>(no), 2, 0, payload_of(no, kBlockLen).data())};
  };
}

// Every function that starts a file anew at a path (the creators put a new
// file in its place, the large-file layer empties it), called on an object
// without a file: 0 when the path names an empty file then, else the code it
// reports.
struct Emptier {
  const char* what;
  std::function<int(Object&, const std::string& path)> empty;
  int held;  // the code it reports while another writer holds the file
};
const std::vector<Emptier>& emptiers() {
  static const std::vector<Emptier> all = {
      {"create_file",
       [](Object& o, const std::string& path) { return create_file(&o.f, path.c_str()) >= 0 ? 0 : error_file(&o.f); },
       QWFILE_LOCKED},
      {"create_qwfile",
       [](Object& o, const std::string& path) {
         return create_qwfile(&o.f, path.c_str(), nullptr) == 1 ? 0 : error_file(&o.f);
       },
       QWFILE_LOCKED},
      {"OpenLargeFile for writing, truncating",
       [](Object&, const std::string& path) {
         const util::LargeFileHandle h = util::OpenLargeFile(path.c_str(), 0, 0, 0);
         if (h == util::kInvalidLargeFileHandle) return util::GetLastLargeFileErr();
         util::CloseLargeFile(h);
         return 0;
       },
       EWOULDBLOCK},
  };
  return all;
}

// While another writer is inside its write, or a handle of the large-file
// layer holds the file, nothing starts it anew: a creator waits the writers'
// bound and fails with QWFILE_LOCKED, the file as it was; once the file is
// free the path names an empty file.
TEST(WritersLock, NothingEmptiesAFileAnotherWriterHolds) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  struct Holder {
    const char* what;
    std::function<std::function<void()>(const std::string& path)> hold;  // returns the release
  };
  const Holder holders[] = {
      {"a block writer of another process, stopped inside its block",
       [](const std::string& path) -> std::function<void()> {
         std::shared_ptr<StoppedWriter> child = stopped_inside(path, kBlockLen, block_writer(50));
         return [child] { EXPECT_TRUE(child->kill()); };
       }},
      {"put_measure_info of another process, stopped inside the area",
       [](const std::string& path) -> std::function<void()> {
         std::shared_ptr<StoppedWriter> child = stopped_inside(path, 4 * kAreaRecords, [](_file_class* f) {
           return reopen_file(f) >= 0 ? int64_t{put_measure_info(f, "ABCDEFGH", kAreaRecords, 4, kBlockLen)} : -3;
         });
         return [child] { EXPECT_TRUE(child->kill()); };
       }},
      {"a handle of the large-file layer opened for reading", large_file_handle(1)},
  };
  int n = 0;
  for (const Holder& h : holders) {
    for (const Emptier& e : emptiers()) {
      const std::string what = std::string(h.what) + ": " + e.what;
      const std::string path = dir / ("held" + std::to_string(n++) + ".qdf");
      {
        Object o;
        make_data_file(o, path, kBlockLen, "held", 1, kAreaRecords);
      }
      blocks::set_lock_wait(50);
      const std::function<void()> release = h.hold(path);
      const Bytes held = read_bytes(path);
      {
        Object o;
        EXPECT_EQ(e.empty(o, path), e.held) << what;
        EXPECT_EQ(state_file(&o.f), kNoFile) << what;
      }
      EXPECT_EQ(read_bytes(path), held) << what << ": the file changed";
      release();
      Object o;
      EXPECT_EQ(e.empty(o, path), 0) << what << ", the file free";
      EXPECT_EQ(size_of(path), 0) << what << ", the file free";
      blocks::set_lock_wait(-1);
    }
  }
}

// A creator that comes while another process is inside its block waits for
// the block: the block goes in whole, then the path gets the creator's new
// file; the other writer finds its path naming another file at its next call
// and refuses it, and the creator's file takes its writes. When the file is
// renamed away while the creator waits, the creator replaces only the file
// its path names once the lock is its own: the renamed file keeps every
// block reported in it, and the path gets a new file.
TEST(WritersLock, ACreatorWaitsForTheBlockAnotherWriterIsInside) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  int n = 0;
  for (const bool renamed : {false, true}) {
    for (const Emptier& e : emptiers()) {
      if (e.held != QWFILE_LOCKED) continue;  // the large-file layer does not wait
      const std::string what = std::string(e.what) + (renamed ? ", the file renamed away" : "");
      const std::string path = dir / ("waits" + std::to_string(n++) + ".qdf");
      const std::string kept = path + ".bak";
      {
        Object o;
        make_data_file(o, path, kBlockLen, "before", 1, kAreaRecords);
      }
      blocks::set_lock_wait(60000);
      const std::unique_ptr<StoppedWriter> child = stopped_inside(path, kBlockLen, block_writer(2), block_writer(3));
      ASSERT_TRUE(child->stopped()) << what;

      Object c;
      std::future<int> created = std::async(std::launch::async, [&] { return e.empty(c, path); });
      // The creator is given time to come while the block is unfinished; it
      // must not be done before the block.
      created.wait_for(std::chrono::milliseconds(200));
      if (renamed) {
        ASSERT_EQ(std::rename(path.c_str(), kept.c_str()), 0) << what;
      }
      const Outcome block = child->go();
      EXPECT_TRUE(block.ran) << what;
      EXPECT_GT(block.result, 0) << what << ": the block of the writer inside it";
      ASSERT_EQ(created.get(), 0) << what;
      blocks::set_lock_wait(-1);
      EXPECT_EQ(size_of(path), 0) << what << ": the file is not empty";
      if (renamed) expect_blocks(kept, numbered(1, 2, kBlockLen), what + ": the file renamed away");

      if (c.f.header != nullptr) {
        // The creator's data file.
        const std::string info = std::string("TITLE : the new file") + '\0' + '\0';
        EXPECT_EQ(put_info(&c.f, kWriterId, 0x3000, info.c_str()), 0) << what;
        EXPECT_EQ(put_measure_info(&c.f, "abcdefgh", kAreaRecords, 4, kBlockLen), 8) << what;
        EXPECT_GT(put_data_block(&c.f, 1, 2, 0, payload_of(1, kBlockLen).data()), 0) << what;
      }
      const Bytes created_file = read_bytes(path);
      const Outcome next = child->go();
      EXPECT_TRUE(next.ran) << what;
      EXPECT_EQ(next.result, 0) << what << ": the other writer's next block";
      EXPECT_EQ(next.error, QWFILE_REOPEN) << what;
      EXPECT_EQ(read_bytes(path), created_file) << what << ": the file changed";
      if (c.f.header != nullptr) expect_blocks(path, numbered(1, 1, kBlockLen), what);
    }
  }
}

// A handle of the large-file layer holds its lock for the process that opened
// it: a child forked while it is open keeps nothing locked once the parent
// closes it, and the child's close of its copy unlocks nothing of the
// parent's. Handles are not passed to programs a process starts.
TEST(WritersLock, ALargeFileHandlesLockIsItsOpenersAlone) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const std::string path = dir / "forked.qdf";
  Object o;
  make_data_file(o, path, kBlockLen, "forked", 1, kAreaRecords);
  close_file(&o.f);
  const util::LargeFileHandle h = util::OpenLargeFile(path.c_str(), 1, 2, 0);
  ASSERT_NE(h, util::kInvalidLargeFileHandle);
  EXPECT_NE(::fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC, 0);
  int closed[2], done[2];
  ASSERT_EQ(::pipe(closed), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child closes its copy, then lives on with a second copy of the
    // open file until the parent is done.
    const int copy = ::dup(static_cast<int>(h));
    const char c = util::CloseLargeFile(h) == 0 ? 'c' : 'x';
    (void)!::write(closed[1], &c, 1);
    char end = 0;
    (void)!::read(done[0], &end, 1);
    ::close(copy);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(closed[0], &c, 1), 1);
  EXPECT_EQ(c, 'c');
  blocks::set_lock_wait(50);
  EXPECT_EQ(put_data_block(&o.f, 2, 2, 0, payload_of(2, kBlockLen).data()), 0) << "the child's close unlocked it";
  EXPECT_EQ(error_file(&o.f), QWFILE_LOCKED);
  EXPECT_EQ(util::CloseLargeFile(h), 0);
  EXPECT_GT(put_data_block(&o.f, 2, 2, 0, payload_of(2, kBlockLen).data()), 0)
      << "the child keeps the lock: " << file_error_strings[error_file(&o.f)];
  blocks::set_lock_wait(-1);
  (void)!::write(done[1], "e", 1);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {closed[0], closed[1], done[0], done[1]}) ::close(fd);
  expect_blocks(path, numbered(1, 2, kBlockLen), "after the fork");
}

// ---- the lock's owner ---------------------------------------------------------------

// The processes of one case: the opener takes the lock on the file through
// one of the library's functions, and at the moment the lock is taken makes a
// helper that lives on until the test ends it (a worker process), then ends
// in one of the ways a process ends. A writer in the test's process then
// comes for the lock.
enum class OpenerEnd { kGivesItBack, kExits, kIsKilled };
enum class Helper { kForked, kStartedProgram, kForkedWithoutHandlers };

// What the opener holds between the steps of a row.
struct OpenerHold {
  Object o;
  util::LargeFileHandle h = util::kInvalidLargeFileHandle;
  int fd = -1;
};
using HoldStep = std::function<bool(OpenerHold&, const std::string& path)>;

// One way of taking the lock: the library's functions that take or give it up
// on this way (as their sources name them), the steps before it (the lock not
// watched yet), the step that takes it, and the step that gives it back
// (null: the taking call gives it back before it returns).
struct LockTaker {
  const char* what;
  std::vector<std::string> functions;
  HoldStep prepare, take, give;
};

HoldStep open_handle(int rd_wrt) {
  return [rd_wrt](OpenerHold& s, const std::string& path) {
    s.h = util::OpenLargeFile(path.c_str(), rd_wrt, 2, 0);
    return s.h != util::kInvalidLargeFileHandle;
  };
}
bool close_handle(OpenerHold& s, const std::string&) { return util::CloseLargeFile(s.h) == 0; }

const std::vector<LockTaker>& lock_takers() {
  static const std::vector<LockTaker> all = {
      {"a large-file handle opened for reading",
       {"OpenLargeFile", "CloseLargeFile"},
       nullptr,
       open_handle(1),
       close_handle},
      {"a large-file handle opened for writing",
       {"OpenLargeFile", "CloseLargeFile"},
       nullptr,
       open_handle(2),
       close_handle},
      {"a large-file handle opened for reading and writing",
       {"OpenLargeFile", "CloseLargeFile"},
       nullptr,
       open_handle(0),
       close_handle},
      {"the shared lock on a descriptor of the caller's",
       {"LockLargeFile", "UnlockLargeFile"},
       [](OpenerHold& s, const std::string& path) {
         s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         return s.fd >= 0;
       },
       [](OpenerHold& s, const std::string&) { return util::LockLargeFile(s.fd, false, 0) == 0; },
       [](OpenerHold& s, const std::string&) { return util::UnlockLargeFile(s.fd) == 0 && ::close(s.fd) == 0; }},
      {"a reading handle's lock made exclusive",
       {"LockLargeFile", "UnlockLargeFile"},
       open_handle(1),
       [](OpenerHold& s, const std::string&) { return util::LockLargeFile(s.h, true, 0) == 0; },
       [](OpenerHold& s, const std::string& path) { return util::UnlockLargeFile(s.h) == 0 && close_handle(s, path); }},
      {"a data file object's block writer (put_data_block)",
       {"take_lock", "WriterLock::~WriterLock"},
       [](OpenerHold& s, const std::string& path) { return s.o.open(path); },
       [](OpenerHold& s, const std::string&) {
         return put_data_block(&s.o.f, 1, 2, 0, payload_of(1, kBlockLen).data()) > 0;
       },
       nullptr},
      {"a data file object's writer of the area (put_measure_info)",
       {"take_lock", "WriterLock::~WriterLock"},
       [](OpenerHold& s, const std::string& path) { return s.o.open(path) && reopen_file(&s.o.f) >= 0; },
       [](OpenerHold& s, const std::string&) {
         return put_measure_info(&s.o.f, "ABCDEFGH", kAreaRecords, 4, kBlockLen) == 8;
       },
       nullptr},
      {"a data file object's creator (create_qwfile)",
       {"take_lock", "replace_under_lock"},
       nullptr,
       [](OpenerHold& s, const std::string& path) { return create_qwfile(&s.o.f, path.c_str(), nullptr) == 1; },
       nullptr},
  };
  return all;
}

// The functions of the large-file layer that neither take nor give up a lock.
const std::set<std::string> kLockFree = {
    "ReadLargeFile",           "WriteLargeFile",        "SetFilePtr64",  "GetLastLargeFileErr",
    "GetLargeFileErrorString", "CheckLastLargeFileErr", "GetFileSize64", "FileExists64"};

// The opener's watch on the lock: flock is wrapped at link time, and the first
// lock the armed process takes runs g_on_lock.
std::function<void()> g_on_lock;

}  // namespace

extern "C" int __real_flock(int fd, int operation);
extern "C" int __wrap_flock(int fd, int operation) {
  const int r = __real_flock(fd, operation);
  if (r == 0 && (operation & LOCK_UN) == 0 && g_on_lock) {
    const int saved = errno;
    const std::function<void()> on_lock = std::move(g_on_lock);
    g_on_lock = nullptr;
    on_lock();
    errno = saved;
  }
  return r;
}

namespace {

// Pipes of one case, each end closed once (the object closes what is left).
struct Pipe {
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  int fd[2];
};

// What the opener tells the test: 'l' the lock taken (pid: the helper's),
// 'g' given back (ok: every step succeeded), 'n' the steps ended without a lock.
struct OpenerReport {
  char what = 0;
  int32_t pid = 0;
  int32_t ok = 0;
};

bool read_report(int fd, OpenerReport* r) {
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(r);
  while (got < sizeof *r) {
    const ssize_t n = ::read(fd, p + got, sizeof *r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// True while some process holds the write end of the pipe (poll without a wait).
bool still_open(int read_end) {
  pollfd p{read_end, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Reads until every holder of the pipe's write end has ended.
void wait_for_end(int read_end) {
  char c;
  for (;;) {
    const ssize_t n = ::read(read_end, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

// Longer than any wait for a free lock on a machine kept busy many times over:
// only a lock that stays held runs into it.
constexpr int kHangWaitMs = 30000;

// A writer of another process comes for the file: the creator of a new data
// file at its path, waiting for the lock up to `wait_ms`. 0 when it got the
// file, else its error code.
int writer_elsewhere(const std::string& path, int wait_ms) {
  blocks::set_lock_wait(wait_ms);
  Object w;
  const bool created = create_qwfile(&w.f, path.c_str(), nullptr) == 1;
  blocks::set_lock_wait(-1);
  if (created) return 0;
  return error_file(&w.f) == QWFILE_CLOSED ? -2 : error_file(&w.f);
}

// The opener's process: the row's steps, with the helper made and the end
// taken at the moment the lock is taken. Never returns.
[[noreturn]] void run_opener(const LockTaker& row, const std::string& path, OpenerEnd end, Helper helper, Pipe& report,
                             Pipe& opener_go, Pipe& helper_end, Pipe& helper_alive) {
  report.close_end(0);
  opener_go.close_end(1);
  helper_end.close_end(1);
  helper_alive.close_end(0);
  OpenerHold s;
  if (row.prepare && !row.prepare(s, path)) ::_exit(3);
  bool locked = false;
  g_on_lock = [&] {
    pid_t pid = -1;
    if (helper == Helper::kStartedProgram) {
      testing_support::ChildStreams streams;
      streams.in = helper_end.fd[0];
      streams.out = helper_alive.fd[1];
      pid = testing_support::start_program({"/bin/sh", "-c", "read line"}, nullptr, streams);
    } else {
      pid = helper == Helper::kForked ? ::fork() : ::_Fork();
      if (pid == 0) {
        // The helper: a worker that lives until the test ends it.
        report.close_end(1);
        opener_go.close_end(0);
        char c;
        while (::read(helper_end.fd[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
    }
    helper_alive.close_end(1);
    helper_end.close_end(0);
    locked = true;
    const OpenerReport taken{'l', static_cast<int32_t>(pid), 1};
    (void)!::write(report.fd[1], &taken, sizeof taken);
    if (end == OpenerEnd::kExits) std::exit(0);
    if (end == OpenerEnd::kIsKilled) {
      char c;
      (void)!::read(opener_go.fd[0], &c, 1);  // the test's end: end too
      ::_exit(5);
    }
  };
  bool ok = row.take(s, path);
  g_on_lock = nullptr;
  if (!locked) {
    const OpenerReport none{'n', 0, ok ? 1 : 0};
    (void)!::write(report.fd[1], &none, sizeof none);
    ::_exit(4);
  }
  if (row.give) ok = row.give(s, path) && ok;
  const OpenerReport given{'g', 0, ok ? 1 : 0};
  (void)!::write(report.fd[1], &given, sizeof given);
  char c;
  (void)!::read(opener_go.fd[0], &c, 1);
  ::_exit(0);
}

// One case: the opener takes the lock with `row`'s steps, makes `helper` at
// that moment and ends as `end` says; the writer of the test's process then
// comes for the file while the helper lives. What the writer got (0: the file;
// else its error code), and whether the helper still lived when it got it.
struct CaseResult {
  int writer = -1;
  bool helper_lived = false;
  int writer_after_helper = -1;  // once the helper ended
};

CaseResult run_lock_case(const LockTaker& row, const std::string& path, OpenerEnd end, Helper helper,
                         int writer_wait_ms) {
  CaseResult result;
  Pipe report, opener_go, helper_end, helper_alive;
  const pid_t opener = ::fork();
  if (opener == 0) run_opener(row, path, end, helper, report, opener_go, helper_end, helper_alive);
  EXPECT_GT(opener, 0);
  if (opener < 0) return result;
  report.close_end(1);
  opener_go.close_end(0);
  helper_end.close_end(0);
  helper_alive.close_end(1);
  OpenerReport r;
  const bool taken = read_report(report.fd[0], &r) && r.what == 'l';
  EXPECT_TRUE(taken) << "the opener took no lock: " << r.what;
  EXPECT_GT(r.pid, 0) << "no helper";
  if (taken) {
    int status = 0;
    switch (end) {
      case OpenerEnd::kGivesItBack:
        EXPECT_TRUE(read_report(report.fd[0], &r) && r.what == 'g' && r.ok == 1) << "the opener's steps failed";
        break;
      case OpenerEnd::kExits:
        EXPECT_EQ(::waitpid(opener, &status, 0), opener);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        break;
      case OpenerEnd::kIsKilled:
        ::kill(opener, SIGKILL);
        EXPECT_EQ(::waitpid(opener, &status, 0), opener);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        break;
    }
    EXPECT_TRUE(still_open(helper_alive.fd[0])) << "the helper ended early";
    result.writer = writer_elsewhere(path, writer_wait_ms);
    result.helper_lived = still_open(helper_alive.fd[0]);
  }
  helper_end.close_end(1);
  wait_for_end(helper_alive.fd[0]);
  result.writer_after_helper = writer_elsewhere(path, kHangWaitMs);
  opener_go.close_end(1);
  if (end == OpenerEnd::kGivesItBack || !taken) {
    int status = 0;
    ::waitpid(opener, &status, 0);
  }
  return result;
}

// The reproduction: a worker the opener made while it held the lock lives on,
// and the opener gives the lock back, exits or is killed. However it ends,
// the lock ends with it: a writer of another process gets the file at once,
// while the helper still lives (its wait is bounded for a hang only). The
// helper is a child of fork(), or a program the opener started (it keeps
// nothing across its exec).
TEST(LockOwner, TheLockEndsWithItsOpenerHoweverItEnds) {
  ScratchDir dir;
  int n = 0;
  struct Way {
    OpenerEnd end;
    Helper helper;
    const char* what;
  };
  const Way ways[] = {
      {OpenerEnd::kGivesItBack, Helper::kForked, "a child of fork(), the opener gives the lock back"},
      {OpenerEnd::kExits, Helper::kForked, "a child of fork(), the opener exits"},
      {OpenerEnd::kIsKilled, Helper::kForked, "a child of fork(), the opener is killed"},
      {OpenerEnd::kIsKilled, Helper::kStartedProgram, "a program the opener started, the opener is killed"},
  };
  for (const Way& way : ways) {
    for (const LockTaker& row : lock_takers()) {
      testing_support::HangGuard guard(120);
      const std::string what = std::string(row.what) + ", helper " + way.what;
      const std::string path = dir / ("owner" + std::to_string(n++) + ".qdf");
      {
        Object o;
        make_data_file(o, path, kBlockLen, "owner", 0, kAreaRecords);
      }
      const CaseResult c = run_lock_case(row, path, way.end, way.helper, kHangWaitMs);
      EXPECT_EQ(c.writer, 0) << what << ": " << file_error_strings[c.writer < 0 ? 0 : c.writer];
      EXPECT_TRUE(c.helper_lived) << what << ": the writer got the file only once the helper ended";
      EXPECT_EQ(c.writer_after_helper, 0) << what;
    }
  }
}

// A child made without the fork handlers (_Fork) keeps the lock descriptors
// it inherited, as large_file.h says: the lock lasts, after its opener was
// killed, until that child ends.
TEST(LockOwner, AChildMadeWithoutForkHandlersKeepsTheLockUntilItEnds) {
  ScratchDir dir;
  int n = 0;
  for (const LockTaker& row : lock_takers()) {
    testing_support::HangGuard guard(120);
    const std::string path = dir / ("kept" + std::to_string(n++) + ".qdf");
    {
      Object o;
      make_data_file(o, path, kBlockLen, "kept", 0, kAreaRecords);
    }
    const CaseResult c = run_lock_case(row, path, OpenerEnd::kIsKilled, Helper::kForkedWithoutHandlers, 0);
    EXPECT_EQ(c.writer, QWFILE_LOCKED) << row.what;
    EXPECT_TRUE(c.helper_lived) << row.what;
    EXPECT_EQ(c.writer_after_helper, 0) << row.what << ": the lock outlived the child";
  }
}

// ---- which functions take the lock ----

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The top-level functions of a source file (clang-format's layout: a
// definition starts in the first column, its body is indented), each with the
// text of its body; a class's inline members count as the class.
std::map<std::string, std::string> functions_of(const std::filesystem::path& file) {
  std::map<std::string, std::string> found;
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == ' ') {
      if (!current.empty()) found[current] += line + "\n";
      continue;
    }
    if (line.rfind("//", 0) == 0 || line[0] == '#') continue;
    current.clear();
    for (const char* kind : {"class ", "struct "}) {
      if (line.rfind(kind, 0) != 0) continue;
      size_t end = std::strlen(kind);
      while (end < line.size() && identifier_char(line[end])) ++end;
      current = line.substr(std::strlen(kind), end - std::strlen(kind));
    }
    const size_t paren = line.find('(');
    if (current.empty() && paren != std::string::npos && line[0] != '}' && line.rfind("namespace", 0) != 0 &&
        line.rfind("template", 0) != 0) {
      size_t start = line.find_last_not_of(' ', paren - 1) + 1;
      const size_t end = start;
      while (start > 0 && (identifier_char(line[start - 1]) || line[start - 1] == ':' || line[start - 1] == '~'))
        --start;
      current = line.substr(start, end - start);
    }
    if (!current.empty()) found[current];
  }
  return found;
}

// Whether the text calls `name` (the name alone, followed by its argument list).
bool calls(const std::string& body, const std::string& name) {
  for (size_t at = body.find(name); at != std::string::npos; at = body.find(name, at + 1)) {
    if (at > 0 && identifier_char(body[at - 1])) continue;
    size_t after = at + name.size();
    while (after < body.size() && body[after] == ' ') ++after;
    if (after < body.size() && body[after] == '(') return true;
  }
  return false;
}

// Every function of the large-file layer is either a way to take or give up
// the lock (a row of lock_takers(), which the cases above put through every
// end of the opener) or listed as taking none; every function of the library
// that calls one of the lock's functions has its row too. A function added
// later without a row fails here.
TEST(LockOwner, EveryFunctionThatTakesOrGivesUpTheLockHasARow) {
  namespace fs = std::filesystem;
  const fs::path root = LIBRARY_SOURCE_ROOT;
  std::set<std::string> in_rows;
  for (const LockTaker& row : lock_takers()) in_rows.insert(row.functions.begin(), row.functions.end());

  std::set<std::string> lock_functions, found;
  const auto declared = functions_of(root / "support" / "large_file.h");
  ASSERT_GT(declared.size(), 10u) << "large_file.h was not found or not read";
  for (const auto& [name, body] : declared) {
    const bool takes = in_rows.count(name) != 0;
    EXPECT_TRUE(takes != (kLockFree.count(name) != 0)) << name << ": in no row and not listed as lock-free, or both";
    if (takes) lock_functions.insert(name);
    found.insert(name);
  }
  for (const std::string& name : kLockFree) EXPECT_EQ(declared.count(name), 1u) << name << ": not declared";

  const std::set<std::string> not_the_library = {"tests", "benchmarks", "fuzz", "build", "docs", "scripts", "cmake"};
  int files = 0;
  for (const fs::directory_entry& top : fs::directory_iterator(root)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || name[0] == '.' || not_the_library.count(name) != 0) continue;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(top.path())) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      if (e.path() == root / "support" / "large_file.cpp") continue;
      ++files;
      for (const auto& [function, body] : functions_of(e.path())) {
        for (const std::string& lock : lock_functions) {
          if (!calls(body, lock)) continue;
          found.insert(function);
          EXPECT_EQ(in_rows.count(function), 1u)
              << e.path().string() << ": " << function << " calls " << lock << " but has no row";
        }
      }
    }
  }
  EXPECT_GT(files, 100) << "the library's sources were not found";
  for (const std::string& name : in_rows) EXPECT_EQ(found.count(name), 1u) << name << ": a row for no such function";
}

// ---- a length another process changed -----------------------------------------------

// Every fixed-size writer, whose caller's buffers hold the payload length and
// the extension area it was told.
struct FixedWriter {
  const char* what;
  bool gives_area;  // the caller gives an extension area of the told length
  std::function<int64_t(_file_class*, int no, const uint8_t* payload, const uint8_t* area)> write;
};

// Another process sets the payload length (put_measure_info) or the
// extension area (put_info with another bin identifier, then the setup and
// the area again with the told length) before any block.
struct LengthChange {
  const char* what;
  uint32_t payload;
  uint16_t bin_identifier;  // 0x3000: the told extension area of 12 bytes
};

TEST(FixedSizeWriters, OnlyTheLengthTheCallerWasToldIsWritten) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  constexpr uint32_t kTold = 256;
  constexpr uint16_t kToldArea = 12;
  const FixedWriter writers[] = {
      {"put_data_block", false,
       [](_file_class* f, int no, const uint8_t* p, const uint8_t*) {
         return int64_t{put_data_block(f, no, 2, 0, p)};
       }},
      {"put_extended_data_block without an area", false,
       [](_file_class* f, int no, const uint8_t* p, const uint8_t*) {
         return int64_t{put_extended_data_block(f, no, 2, 0, p, nullptr)};
       }},
      {"put_extended_data_block with its area", true,
       [](_file_class* f, int no, const uint8_t* p, const uint8_t* a) {
         return int64_t{put_extended_data_block(f, no, 2, 0, p, a)};
       }},
  };
  const LengthChange changes[] = {
      {"a longer payload", 2 * kTold, 0x3000},     {"the same payload", kTold, 0x3000},
      {"a shorter payload", kTold / 2, 0x3000},    {"a longer extension area", kTold, 0x5000},
      {"a shorter extension area", kTold, 0x1000},
  };
  int n = 0;
  for (const LengthChange& c : changes) {
    for (const FixedWriter& w : writers) {
      const std::string what = std::string(c.what) + ": " + w.what;
      const std::string path = dir / ("told" + std::to_string(n++) + ".qdf");
      Object o;
      make_data_file(o, path, kTold, "told", 0, kAreaRecords);
      close_file(&o.f);
      ASSERT_EQ(o.f.header->block_ext_length, kToldArea) << what;
      ASSERT_TRUE(in_child([&] {
        Object other;
        if (!other.open(path) || reopen_file(&other.f) < 0) return 3;
        if (c.bin_identifier != 0x3000 &&
            (put_info(&other.f, kWriterId, c.bin_identifier, setup_of("TITLE : other areas").c_str()) != 0 ||
             put_body(&other.f, setup_of("GAIN = 2").c_str()) != 0))
          return 4;
        return put_measure_info(&other.f, "abcdefgh", kAreaRecords, 4, c.payload) == 8 ? 0 : 5;
      })) << what;
      // The writer counts the blocks again (its record takes the header), and
      // writes from buffers of the lengths it was told.
      int total = -1;
      ASSERT_EQ(get_data_info(&o.f, &total, nullptr, nullptr, nullptr), 1) << what;
      const Bytes before = read_bytes(path);
      const Bytes data = payload_of(1, kTold);
      auto payload = std::make_unique<uint8_t[]>(kTold);
      std::memcpy(payload.get(), data.data(), kTold);
      auto area = std::make_unique<uint8_t[]>(kToldArea);
      std::memset(area.get(), 0xA7, kToldArea);

      const bool other_length = c.payload != kTold || (w.gives_area && c.bin_identifier != 0x3000);
      const int64_t r = w.write(&o.f, 1, payload.get(), area.get());
      if (other_length) {
        EXPECT_EQ(r, 0) << what;
        EXPECT_EQ(error_file(&o.f), QWFILE_OVERFLOW) << what << ": " << file_error_strings[error_file(&o.f)];
        EXPECT_EQ(read_bytes(path), before) << what << ": the file changed";
      } else {
        EXPECT_GT(r, 0) << what << ": " << file_error_strings[error_file(&o.f)];
        expect_blocks(path, numbered(1, 1, kTold), what);
      }
    }
  }
}

// ---- a file replaced under a reader -------------------------------------------------

// Once the path names another file, every reader of the object refuses
// (QWFILE_REOPEN) rather than read that file through the object's record.
TEST(ReplacedUnderAReader, EveryReaderRefusesTheFileThePathNamesNow) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const std::string path = dir / "ours.qdf";
  const std::string other = dir / "theirs.qdf";
  {
    Object w;
    make_data_file(w, path, kBlockLen, "ours", 2, kAreaRecords);
  }
  Object r;
  ASSERT_TRUE(r.open(path));
  std::vector<char> info(static_cast<size_t>(get_info(&r.f, nullptr, kWriterId)) + 1);
  std::vector<char> body(static_cast<size_t>(get_body(&r.f, nullptr)) + 1);
  std::vector<char> area(static_cast<size_t>(get_measure_info(&r.f, nullptr, nullptr, nullptr)) + 1);
  std::vector<uint8_t> block(kBlockLen), ext(64);
  int count = 0;
  ASSERT_EQ(get_data_info(&r.f, &count, nullptr, nullptr, nullptr), 1);
  std::vector<uint32_t> numbers(static_cast<size_t>(count)), lengths(static_cast<size_t>(count));
  ASSERT_TRUE(save_other_measurement(other, path));
  struct Reader {
    const char* what;
    std::function<int64_t(_file_class*)> read;
    int64_t failure;
  };
  const Reader readers[] = {
      {"get", [&](_file_class* f) { return int64_t{get(f, kInfoSection, kWriterId, info.data())}; }, 0},
      {"get_info", [&](_file_class* f) { return int64_t{get_info(f, info.data(), kWriterId)}; }, 0},
      {"get_body", [&](_file_class* f) { return int64_t{get_body(f, body.data())}; }, 0},
      {"get_bin_body", [&](_file_class* f) { return int64_t{get_bin_body(f, body.data())}; }, 0},
      {"get_n", [&](_file_class* f) { return int64_t{get_n(f, kSetupSection, nullptr, body.data(), body.size())}; }, 0},
      {"get_measure_info", [&](_file_class* f) { return int64_t{get_measure_info(f, area.data(), nullptr, nullptr)}; },
       0},
      {"get_measure_info_n",
       [&](_file_class* f) { return int64_t{get_measure_info_n(f, area.data(), area.size(), nullptr, nullptr)}; }, 0},
      {"get_data_block", [&](_file_class* f) { return get_data_block(f, 101, 0, nullptr, nullptr, block.data()); }, -1},
      {"get_extended_data_block",
       [&](_file_class* f) {
         return int64_t{get_extended_data_block(f, 101, 0, nullptr, nullptr, block.data(), ext.data())};
       },
       -1},
      {"get_data_info",
       [&](_file_class* f) {
         int total = 0;
         return int64_t{get_data_info(f, &total, nullptr, numbers.data(), nullptr)};
       },
       0},
      {"get_extended_data_info",
       [&](_file_class* f) {
         int total = 0;
         return int64_t{
             get_extended_data_info(f, &total, nullptr, numbers.data(), lengths.data(), nullptr, nullptr, nullptr)};
       },
       0},
      {"valid_qwfile", [](_file_class* f) { return int64_t{valid_qwfile(f, kWriterId, 0)}; }, 0},
      {"valid_qwfile_ext",
       [](_file_class* f) {
         uint16_t bin = 0;
         return int64_t{valid_qwfile_ext(f, kWriterId, &bin)};
       },
       0},
      {"valid_kep_file", [](_file_class* f) { return int64_t{valid_kep_file(f, kWriterId)}; }, 0},
      {"dup_file", [](_file_class* f) { return int64_t{dup_file(f)}; }, -1},
      {"reopen_file", [](_file_class* f) { return int64_t{reopen_file(f)}; }, -1},
  };
  const _qwfile_header record = *r.f.header;
  for (const Reader& x : readers) {
    EXPECT_EQ(x.read(&r.f), x.failure) << x.what;
    EXPECT_EQ(error_file(&r.f), QWFILE_REOPEN) << x.what;
    EXPECT_EQ(state_file(&r.f), kClosed) << x.what;
    EXPECT_EQ(std::memcmp(r.f.header, &record, sizeof record), 0) << x.what << ": the record changed";
  }
  // Opened anew, the object reads the file the path names now.
  Object theirs;
  ASSERT_TRUE(theirs.open(path));
  EXPECT_GT(get_data_block(&theirs.f, 101, 0, nullptr, nullptr, std::vector<uint8_t>(128).data()), 0);
}

// ---- refusals -------------------------------------------------------------------------

// Every refusal of a reader or writer sets a code that tells it from success
// and from a failed transfer, and changes neither the file nor the record.
TEST(Refusals, EachSetsACodeOfItsOwnAndChangesNothing) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const auto patched = [](const std::string& path, size_t at, uint16_t value) {
    Bytes bytes = read_bytes(path);
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
    _qwfile_header h = decode_header(bytes.data());
    prepare_hdr_chksum(&h);
    encode_header(h, bytes.data());
    write_bytes(path, bytes);
  };
  struct Refusal {
    const char* what;
    int blocks;                                                // of kBlockLen, through make_data_file
    std::function<void(Object&, const std::string&)> prepare;  // may be null; the object is closed after it
    std::function<int64_t(_file_class*)> call;                 // on the object, reopened when `open`
    bool open;
    int64_t failure;
    int code;
  };
  const Bytes data = payload_of(9, kBlockLen);
  const Refusal refusals[] = {
      {"put_info in front of blocks", 1, nullptr,
       [](_file_class* f) { return int64_t{put_info(f, kWriterId, 0x3000, setup_of("TITLE : new").c_str())}; }, true,
       -1, QWFILE_REFUSED},
      {"put_body other than in place in front of blocks", 1, nullptr,
       [](_file_class* f) { return int64_t{put_body(f, setup_of("GAIN = 22").c_str())}; }, true, -1, QWFILE_REFUSED},
      {"put_bin_body longer than its length field", 0, nullptr,
       [](_file_class* f) {
         const std::string body = std::string("\xF3\xFF\0\0", 4) + std::string(0xFFF3, 'b');
         return int64_t{put_bin_body(f, body.c_str())};
       },
       true, -1, QWFILE_OVERFLOW},
      {"put on a closed object", 0, nullptr,
       [](_file_class* f) { return int64_t{put_body(f, setup_of("GAIN = 2").c_str())}; }, false, -1, QWFILE_REFUSED},
      {"put_measure_info of another size in front of blocks", 1, nullptr,
       [](_file_class* f) { return int64_t{put_measure_info(f, "abcdefghijklmnop", 4, 4, kBlockLen)}; }, true, 0,
       QWFILE_REFUSED},
      {"put_measure_info of a lower data_block_length in front of blocks", 1, nullptr,
       [](_file_class* f) { return int64_t{put_measure_info(f, "abcdefgh", kAreaRecords, 4, kBlockLen / 2)}; }, true, 0,
       QWFILE_REFUSED},
      {"put_data_block after the object's own long block", 1,
       [](Object& o, const std::string&) {
         ASSERT_GT(put_long_data_block(&o.f, 5, 2, 2 * kBlockLen, 0, payload_of(5, 2 * kBlockLen).data()), 0);
       },
       [&](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, data.data())}; }, false, 0, QWFILE_OVERFLOW},
      {"put_data_block without a buffer", 1, nullptr,
       [](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, nullptr)}; }, false, 0, QWFILE_REFUSED},
      {"put_long_data_block without a buffer", 1, nullptr,
       [](_file_class* f) { return put_long_data_block(f, 9, 2, kBlockLen, 0, nullptr); }, false, 0, QWFILE_REFUSED},
      {"put_data_block on a header that failed its test", 1,
       [](Object& o, const std::string& path) {
         Bytes bytes = read_bytes(path);
         bytes[40] ^= 1;
         write_bytes(path, bytes);
         EXPECT_EQ(valid_qwfile(&o.f, kWriterId, 0), 0);
       },
       [&](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, data.data())}; }, false, 0, QWFILE_REFUSED},
      {"get_data_block on a header that failed its test", 1,
       [](Object& o, const std::string& path) {
         Bytes bytes = read_bytes(path);
         bytes[40] ^= 1;
         write_bytes(path, bytes);
         EXPECT_EQ(valid_qwfile(&o.f, kWriterId, 0), 0);
       },
       [](_file_class* f) { return get_data_block(f, 1, 0, nullptr, nullptr, std::vector<uint8_t>(64).data()); }, false,
       -1, QWFILE_REFUSED},
      {"get_data_info on a header that failed its test", 1,
       [](Object& o, const std::string& path) {
         Bytes bytes = read_bytes(path);
         bytes[40] ^= 1;
         write_bytes(path, bytes);
         EXPECT_EQ(valid_qwfile(&o.f, kWriterId, 0), 0);
       },
       [](_file_class* f) {
         int total = 0;
         return int64_t{get_data_info(f, &total, nullptr, nullptr, nullptr)};
       },
       false, 0, QWFILE_REFUSED},
      {"put_data_block on a revision-10 file", 1,
       [&](Object& o, const std::string& path) {
         patched(path, 0, 0x000A);
         EXPECT_GT(valid_qwfile(&o.f, kWriterId, 0), 0);
       },
       [&](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, data.data())}; }, false, 0, QWFILE_REFUSED},
      {"put_extended_data_block with an extension area of 61 bytes", 1,
       [&](Object& o, const std::string& path) {
         patched(path, 38, 61);
         EXPECT_GT(valid_qwfile(&o.f, kWriterId, 0), 0);
       },
       [&](_file_class* f) { return int64_t{put_extended_data_block(f, 9, 2, 0, data.data(), nullptr)}; }, false, 0,
       QWFILE_REFUSED},
      {"put_data_block on a chain cut short", 2,
       [](Object&, const std::string& path) {
         Bytes bytes = read_bytes(path);
         bytes.resize(bytes.size() - 10);
         write_bytes(path, bytes);
       },
       [&](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, data.data())}; }, false, 0, QWFILE_REFUSED},
      {"put_data_block in front of bytes that are no block", 1,
       [](Object& o, const std::string&) {
         ASSERT_GE(reopen_file(&o.f), 0);
         ASSERT_GT(end_file(&o.f), 0);
         ASSERT_EQ(write_file(&o.f, "a note that is no block of the format", 37), 37);
       },
       [&](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, data.data())}; }, false, 0, QWFILE_TAIL},
      {"get_measure_info_n with room for less than the area", 1, nullptr,
       [](_file_class* f) {
         char small[4];
         return int64_t{get_measure_info_n(f, small, sizeof small, nullptr, nullptr)};
       },
       false, 0, QWFILE_OVERFLOW},
  };
  int n = 0;
  for (const Refusal& r : refusals) {
    const std::string path = dir / ("refused" + std::to_string(n++) + ".qdf");
    Object o;
    make_data_file(o, path, kBlockLen, "refused", r.blocks, kAreaRecords);
    if (r.prepare) r.prepare(o, path);
    close_file(&o.f);
    const Bytes before = read_bytes(path);
    const _qwfile_header record = *o.f.header;
    if (r.open) {
      ASSERT_GE(reopen_file(&o.f), 0) << r.what;
      ASSERT_EQ(seek_file(&o.f, 0, rt::kFromEnd), size_of(path)) << r.what;
    }
    EXPECT_EQ(r.call(&o.f), r.failure) << r.what;
    const int code = error_file(&o.f);
    EXPECT_EQ(code, r.code) << r.what << ": " << file_error_strings[code];
    EXPECT_NE(code, QWFILE_CLOSED) << r.what;
    EXPECT_NE(code, QWFILE_WRITE) << r.what;
    EXPECT_NE(code, QWFILE_READ) << r.what;
    close_file(&o.f);
    EXPECT_EQ(read_bytes(path), before) << r.what << ": the file changed";
    EXPECT_EQ(std::memcmp(o.f.header, &record, sizeof record), 0) << r.what << ": the record changed";
  }
}

// ---- arrays sized by an earlier call -------------------------------------------------

constexpr uint32_t kGuardValue = 0xA5A5A5A5;
constexpr size_t kGuardEntries = 8;

// An array of `n` entries behind which guard entries show a write past it.
template <typename T>
struct Guarded {
  explicit Guarded(size_t n) : size(n), v(n + kGuardEntries, static_cast<T>(kGuardValue)) {}
  T* data() { return v.data(); }
  bool intact() const {
    for (size_t i = size; i < v.size(); ++i)
      if (v[i] != static_cast<T>(kGuardValue)) return false;
    return true;
  }
  size_t size;
  std::vector<T> v;
};

// Appends fixed-size blocks from..to through a second object, each with its
// number as its measurement-information number.
void append_blocks(const std::string& path, uint32_t from, uint32_t to) {
  Object w;
  ASSERT_TRUE(w.open(path));
  for (uint32_t no = from; no <= to; ++no)
    ASSERT_GT(put_data_block(&w.f, static_cast<int>(no), 2, static_cast<int16_t>(no), payload_of(no, kBlockLen).data()),
              0);
}

// A listing call with the arrays it fills, each sized for `n` entries.
struct ListingArrays {
  explicit ListingArrays(size_t n) : numbers(n), lengths(n), infos(n), types(n) {}
  Guarded<uint32_t> numbers, lengths;
  Guarded<int16_t> infos;
  Guarded<uint16_t> types;
  bool intact() const { return numbers.intact() && lengths.intact() && infos.intact() && types.intact(); }
};
struct ListingCall {
  const char* what;
  std::function<int(_file_class*, int* total, ListingArrays&)> call;
  // The entry i of the arrays this call fills, checked against block i + 1.
  std::function<bool(const ListingArrays&, size_t i)> entry;
};

TEST(SizedByAnEarlierCall, AListingFillsNoMoreThanTheCountItGaveLast) {
  ScratchDir dir;
  const ListingCall calls[] = {
      {"get_data_info",
       [](_file_class* f, int* total, ListingArrays& a) {
         return get_data_info(f, total, nullptr, a.numbers.data(), nullptr);
       },
       [](const ListingArrays& a, size_t i) { return a.numbers.v[i] == i + 1; }},
      {"get_extended_data_info, numbers and lengths",
       [](_file_class* f, int* total, ListingArrays& a) {
         return get_extended_data_info(f, total, nullptr, a.numbers.data(), a.lengths.data(), nullptr, nullptr,
                                       nullptr);
       },
       [](const ListingArrays& a, size_t i) { return a.numbers.v[i] == i + 1 && a.lengths.v[i] == kBlockLen; }},
      {"get_extended_data_info, measurement-information numbers",
       [](_file_class* f, int* total, ListingArrays& a) {
         return get_extended_data_info(f, total, nullptr, nullptr, nullptr, nullptr, a.infos.data(), nullptr);
       },
       [](const ListingArrays& a, size_t i) { return a.infos.v[i] == static_cast<int16_t>(i + 1); }},
      {"get_extended_data_info, types",
       [](_file_class* f, int* total, ListingArrays& a) {
         return get_extended_data_info(f, total, nullptr, nullptr, nullptr, nullptr, nullptr, a.types.data());
       },
       [](const ListingArrays& a, size_t i) { return a.types.v[i] == 2; }},
  };
  int n = 0;
  for (const ListingCall& c : calls) {
    const std::string path = dir / ("listed" + std::to_string(n++) + ".qdf");
    {
      Object w;
      make_data_file(w, path, kBlockLen, "listed", 0, kAreaRecords);
    }
    append_blocks(path, 1, 3);
    Object r;
    ASSERT_TRUE(r.open(path)) << c.what;
    int total = -1;
    ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1) << c.what;
    ASSERT_EQ(total, 3) << c.what;

    // Another writer appends between the count and the listing.
    append_blocks(path, 4, 6);
    ListingArrays three(3);
    EXPECT_EQ(c.call(&r.f, &total, three), 1) << c.what;
    EXPECT_EQ(total, 3) << c.what;
    EXPECT_TRUE(three.intact()) << c.what << ": written past the arrays";
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(c.entry(three, i)) << c.what << ", entry " << i;

    // The count a listing with arrays gave is the bound of the next one.
    append_blocks(path, 7, 7);
    ListingArrays again(3);
    EXPECT_EQ(c.call(&r.f, &total, again), 1) << c.what;
    EXPECT_EQ(total, 3) << c.what;
    EXPECT_TRUE(again.intact()) << c.what << ": written past the arrays";

    // Asked again, the count is the header's, and the arrays of that size
    // take every block.
    ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1) << c.what;
    ASSERT_EQ(total, 7) << c.what;
    ListingArrays seven(7);
    EXPECT_EQ(c.call(&r.f, &total, seven), 1) << c.what;
    EXPECT_EQ(total, 7) << c.what;
    EXPECT_TRUE(seven.intact()) << c.what;
    for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(c.entry(seven, i)) << c.what << ", entry " << i;
  }
}

// A section or the area read into a buffer of the size a query gave, after
// another object made it longer (before blocks, where that is allowed) and a
// listing loaded the new header into the reader's record.
struct SizedRead {
  const char* what;
  bool binary_setup;
  std::function<int32_t(_file_class*, char*)> read;  // buffer NULL: the size query
  std::function<bool(_file_class*)> grow;            // on the other object, reopened
};

TEST(SizedByAnEarlierCall, AReadFillsNoMoreThanTheSizeItsQueryGave) {
  ScratchDir dir;
  const SizedRead reads[] = {
      {"get_info", false, [](_file_class* f, char* b) { return get_info(f, b, kWriterId); },
       [](_file_class* f) {
         const std::string items = std::string("TITLE : a longer title than before") + '\0' + "AUTHOR : someone" +
                                   '\0' + "COMPANY : somewhere" + '\0' + '\0';
         return put_info(f, kWriterId, 0x3000, items.c_str()) == 0;
       }},
      {"get_body", false, [](_file_class* f, char* b) { return get_body(f, b); },
       [](_file_class* f) {
         const std::string body = std::string("GAIN = 2") + '\0' + "OFFSET = 100" + '\0' + "MODE = fast" + '\0' + '\0';
         return in_place(f, [&](_file_class* g) { return put_body(g, body.c_str()); }) == 0;
       }},
      {"get_bin_body", true, [](_file_class* f, char* b) { return get_bin_body(f, b); },
       [](_file_class* f) {
         const std::string longer = std::string("\x30\0\0\0", 4) + std::string(0x30, 'b');
         return in_place(f, [&](_file_class* g) { return put_bin_body(g, longer.c_str()); }) == 0;
       }},
      {"get_measure_info", false, [](_file_class* f, char* b) { return get_measure_info(f, b, nullptr, nullptr); },
       [](_file_class* f) { return put_measure_info(f, std::string(64, 'm').data(), 16, 4, kBlockLen) == 64; }},
  };
  int n = 0;
  for (const SizedRead& c : reads) {
    const std::string path = dir / ("sized" + std::to_string(n++) + ".qdf");
    {
      Object w;
      make_data_file(w, path, kBlockLen, "sized", 0, kAreaRecords);
      if (c.binary_setup) {
        ASSERT_GE(reopen_file(&w.f), 0);
        ASSERT_EQ(in_place(&w.f, [](_file_class* g) { return put_bin_body(g, kSameLengthBinary.c_str()); }), 0);
      }
    }
    Object r;
    ASSERT_TRUE(r.open(path)) << c.what;
    const int32_t size = c.read(&r.f, nullptr);
    ASSERT_GT(size, 0) << c.what;
    {
      Object w;
      ASSERT_TRUE(w.open(path)) << c.what;
      ASSERT_GE(reopen_file(&w.f), 0) << c.what;
      ASSERT_TRUE(c.grow(&w.f)) << c.what;
    }
    int total = 0;
    ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1) << c.what;  // loads the new header

    Guarded<char> buffer(static_cast<size_t>(size));
    c.read(&r.f, buffer.data());
    EXPECT_TRUE(buffer.intact()) << c.what << ": written past the " << size << " bytes";

    // Asked again, the size is the new one, and a buffer of it takes all.
    const int32_t grown = c.read(&r.f, nullptr);
    EXPECT_GT(grown, size) << c.what;
    Guarded<char> whole(static_cast<size_t>(grown));
    EXPECT_GT(c.read(&r.f, whole.data()), 0) << c.what;
    EXPECT_TRUE(whole.intact()) << c.what;
  }
}

}  // namespace

// Block writers against other writers and a changing file: a writer killed
// inside a block, two objects or processes appending to one file, a file
// replaced under an object's path, and the headers the writers refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/qw_zip.h"
#include "datafile/runtime_file.h"
#include "support/large_file.h"
#include "tests/datafile/shared_files.h"
#include "tests/datafile/test_files.h"
#include "tests/support/hang_guard.h"

using namespace datafile;
using namespace datafile_test;

namespace {

// ---- a writer killed inside a block ------------------------------------------

int g_calls = 0;
int g_stop_at = 0;

// Stops the long writer after a number of pieces.
void stop_after_pieces() {
  if (++g_calls == g_stop_at) stop_here();
}

// Stops the fixed-size writer before it stores the header that counts the
// block: the whole block lies in the file, uncounted.
ssize_t stop_before_header(int fd, const void* b, size_t n) {
  if (n == kHeaderSize) stop_here();
  return ::write(fd, b, n);
}

class KilledWriter : public ::testing::Test {
 protected:
  void TearDown() override {
    blocks::set_transfer_piece(0);
    rt::set_io_hooks(nullptr);
  }
  ScratchDir dir;
};

// Samples of a slow curve, 16 bits each: they compress well.
Bytes curve(uint32_t length) {
  Bytes b(length);
  for (uint32_t i = 0; i + 1 < length; i += 2) {
    const auto v = static_cast<uint16_t>(30000 + (i / 64) % 200);
    b[i] = static_cast<uint8_t>(v);
    b[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return b;
}

// The archive blocks of the cases: block 7 of the file, and the killed
// writer's block 50 where it writes an archive.
constexpr uint32_t kArchiveBlock = 7;
bool is_archive_block(uint32_t no) { return no == kArchiveBlock || no == 50; }
Bytes tail_payload(uint32_t no, uint32_t length) {
  return is_archive_block(no) ? curve(length) : payload_of(no, length);
}

// A writer that dies inside its block leaves the block unfinished, or whole
// but uncounted; no writer reported it, and the next append cuts it off and
// goes behind the last counted block, also behind an archive block. Every
// block of the file reads back through every reader, before the append and
// after it.
TEST_F(KilledWriter, TheNextAppendGoesBehindTheLastCountedBlock) {
  testing_support::HangGuard guard(120);
  constexpr uint32_t kLen = 4096;
  constexpr uint32_t kLong = 4 << 20;
  struct Case {
    const char* what;
    std::function<void(_file_class*)> write;  // runs in the child, which is killed inside it
  };
  const Case cases[] = {
      {"between pieces of a long block",
       [](_file_class* f) {
         blocks::set_transfer_piece(64 << 10);
         g_stop_at = 5;
         update_zip_progress = stop_after_pieces;
         const Bytes big = payload_of(60, kLong);
         put_long_data_block(f, 60, 0, kLong, 0, big.data());
       }},
      {"inside the payload of a fixed-size block",
       [](_file_class* f) {
         g_stop_length = kLen;
         rt::IoHooks hooks{};
         hooks.write = stop_in_write;
         rt::set_io_hooks(&hooks);
         put_data_block(f, 60, 2, 0, payload_of(60, kLen).data());
       }},
      {"after a whole extended block, before the header counts it",
       [](_file_class* f) {
         rt::IoHooks hooks{};
         hooks.write = stop_before_header;
         rt::set_io_hooks(&hooks);
         put_extended_data_block(f, 60, 2, 0, payload_of(60, kLen).data(), nullptr);
       }},
      {"after a whole archive, before the header counts it",
       [](_file_class* f) {
         rt::IoHooks hooks{};
         hooks.write = stop_before_header;
         rt::set_io_hooks(&hooks);
         put_long_data_block(f, 50, 0x1002, kLen, 0, curve(kLen).data());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("killed" + std::to_string(n++) + ".qdf");
    {
      Object o;
      make_data_file(o, path, kLen, "killed writer", 2);
      // The last counted block is an archive.
      ASSERT_GT(put_long_data_block(&o.f, kArchiveBlock, 0x1002, kLen, 0, curve(kLen).data()), 0);
      uint16_t type = 0;
      ASSERT_GT(get_data_block(&o.f, kArchiveBlock, 0, &type, nullptr, nullptr), 0);
      ASSERT_EQ(type, 0x1002) << "stored as an archive";
    }
    const int64_t counted_end = size_of(path);
    std::map<uint32_t, uint32_t> blocks{{1, kLen}, {2, kLen}, {kArchiveBlock, kLen}};
    {
      StoppedWriter child(path, c.write);
      ASSERT_TRUE(child.stopped()) << c.what;
      ASSERT_TRUE(child.kill()) << c.what;
    }
    ASSERT_GT(size_of(path), counted_end) << c.what << ": no uncounted tail";
    expect_blocks(path, blocks, std::string(c.what) + ", as the writer left it", tail_payload);

    Object o;
    ASSERT_TRUE(o.open(path)) << c.what;
    int64_t end = 0;
    for (uint32_t no = 3; no <= 5; ++no) {
      ASSERT_GT(end = put_data_block(&o.f, static_cast<int>(no), 2, 0, payload_of(no, kLen).data()), 0) << c.what;
      blocks[no] = kLen;
    }
    EXPECT_EQ(end, counted_end + 3 * (22 + int64_t{kLen})) << c.what << ": the block is not cut off";
    EXPECT_EQ(end, size_of(path)) << c.what;
    expect_blocks(path, blocks, c.what, tail_payload);
  }
}

// Where the counted chain does not reach its end inside the file, the writer
// cannot tell a tail from blocks: it refuses and leaves the file as it is.
TEST_F(KilledWriter, AChainThatCannotBeWalkedIsRefused) {
  constexpr uint32_t kLen = 64;
  struct Case {
    const char* what;
    std::function<void(Bytes&, int64_t first)> damage;
  } cases[] = {
      {"the file cut inside the last counted block", [](Bytes& b, int64_t) { b.resize(b.size() - 10); }},
      {"a next offset pointing back",
       [](Bytes& b, int64_t first) {
         const size_t at = static_cast<size_t>(first) + 6;
         b[at] = static_cast<uint8_t>(first);
         b[at + 1] = static_cast<uint8_t>(first >> 8);
         b[at + 2] = 0;
         b[at + 3] = 0;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("chain" + std::to_string(n++) + ".qdf");
    int64_t first = 0;
    {
      Object o;
      make_data_file(o, path, kLen, "chain", 0);
      first = o.f.header->first_block_offset;
      for (int i = 1; i <= 3; ++i) ASSERT_GT(put_data_block(&o.f, i, 2, 0, payload_of(i, kLen).data()), 0);
    }
    Bytes bytes = read_bytes(path);
    c.damage(bytes, first);
    write_bytes(path, bytes);
    Object o;
    ASSERT_TRUE(o.open(path)) << c.what;
    EXPECT_EQ(put_data_block(&o.f, 4, 2, 0, payload_of(4, kLen).data()), 0) << c.what;
    EXPECT_EQ(error_file(&o.f), QWFILE_REFUSED) << c.what;
    EXPECT_EQ(put_long_data_block(&o.f, 4, 2, kLen, 0, payload_of(4, kLen).data()), 0) << c.what;
    EXPECT_EQ(read_bytes(path), bytes) << c.what;
    EXPECT_EQ(state_file(&o.f), kClosed) << c.what;
  }
}

// ---- what lies behind the counted blocks ----------------------------------------

// Bytes put behind the last counted block, at the end of the file.
using PutTail = std::function<void(_file_class* f, const std::string& path)>;

// Whole blocks that no header counts: appended, then the header set back and
// `cut` bytes cut off the end.
void uncounted_blocks(_file_class* f, const std::string& path, int count, int64_t cut) {
  const Bytes counted = read_bytes(path);
  for (int i = 0; i < count; ++i) {
    const auto no = static_cast<uint32_t>(60 + i);
    ASSERT_GT(put_data_block(f, static_cast<int>(no), 2, 0, payload_of(no, f->header->data_block_length).data()), 0);
  }
  Bytes bytes = read_bytes(path);
  std::copy(counted.begin(), counted.begin() + kHeaderSize, bytes.begin());
  bytes.resize(bytes.size() - static_cast<size_t>(cut));
  write_bytes(path, bytes);
}

// Bytes of write_file at the end of the file.
void note_at_end(_file_class* f) {
  const std::string note = "measured by hand, see the lab book\r\n" + std::string(200, '.');
  ASSERT_GE(reopen_file(f), 0);
  ASSERT_GT(end_file(f), 0);
  ASSERT_EQ(write_file(f, note.data(), static_cast<int64_t>(note.size())), static_cast<int64_t>(note.size()));
  close_file(f);
}

// Behind the last counted block, blocks of the format that no header counts
// (whole or cut short: no writer reported them) are cut off and the block
// goes in their place; anything else stays as it is and refuses the block
// with QWFILE_TAIL, wherever the chain ends. No block's next_block_offset
// leads anywhere but to its own end.
TEST(BehindTheBlocks, BlocksNoWriterReportedAreCutAndOtherBytesRefuseTheBlock) {
  ScratchDir dir;
  constexpr uint32_t kLen = 256;
  struct Tail {
    const char* what;
    PutTail put;
    bool never_reported;
  };
  const Tail tails[] = {
      {"an archive of compress_buf_and_write_to_file",
       [](_file_class* f, const std::string&) {
         Bytes c = curve(100000);
         ASSERT_GE(reopen_file(f), 0);
         ASSERT_GT(end_file(f), 0);
         ASSERT_EQ(compress_buf_and_write_to_file(f, c.data(), 100000), 0u);
         close_file(f);
       },
       false},
      {"bytes of write_file", [](_file_class* f, const std::string&) { note_at_end(f); }, false},
      {"a whole block no header counts",
       [](_file_class* f, const std::string& path) { uncounted_blocks(f, path, 1, 0); }, true},
      {"two whole blocks no header counts",
       [](_file_class* f, const std::string& path) { uncounted_blocks(f, path, 2, 0); }, true},
      {"a whole block no header counts, then bytes of write_file",
       [](_file_class* f, const std::string& path) {
         uncounted_blocks(f, path, 1, 0);
         note_at_end(f);
       },
       false},
      {"a block header whose next offset lies past the end, its payload elsewhere",
       [](_file_class*, const std::string& path) {
         Bytes bytes = read_bytes(path);
         _data_block_header bh{};
         bh.data_offset = 12;
         bh.next_block_offset = static_cast<int32_t>(bytes.size() + 4096);
         uint8_t image[kBlockHeaderSize];
         encode_block_header(bh, image);
         bytes.insert(bytes.end(), image, image + kBlockHeaderSize);
         bytes.resize(bytes.size() + 40, 'x');
         write_bytes(path, bytes);
       },
       false},
      {"a block whose payload runs past the end",
       [](_file_class* f, const std::string& path) { uncounted_blocks(f, path, 1, 10); }, true},
      {"a whole block, then one whose payload runs past the end",
       [](_file_class* f, const std::string& path) { uncounted_blocks(f, path, 2, 10); }, true},
      {"fewer bytes than a block header",
       [](_file_class*, const std::string& path) {
         Bytes bytes = read_bytes(path);
         bytes.resize(bytes.size() + kBlockHeaderSize - 1, 0x17);
         write_bytes(path, bytes);
       },
       true},
  };
  struct ChainEnd {
    const char* what;
    std::function<void(_file_class*)> blocks;  // the counted blocks
    std::map<uint32_t, uint32_t> counted;
  };
  const ChainEnd ends[] = {
      {"behind a plain block",
       [](_file_class* f) {
         for (uint32_t no = 1; no <= 3; ++no)
           ASSERT_GT(put_data_block(f, static_cast<int>(no), 2, 0, payload_of(no, kLen).data()), 0);
       },
       numbered(1, 3, kLen)},
      {"behind an archive block",
       [](_file_class* f) {
         ASSERT_GT(put_data_block(f, 1, 2, 0, payload_of(1, kLen).data()), 0);
         ASSERT_GT(put_long_data_block(f, kArchiveBlock, 0x1002, kLen, 0, curve(kLen).data()), 0);
         uint16_t type = 0;
         ASSERT_GT(get_data_block(f, kArchiveBlock, 0, &type, nullptr, nullptr), 0);
         ASSERT_EQ(type, 0x1002) << "stored as an archive";
       },
       {{1, kLen}, {kArchiveBlock, kLen}}},
      {"without counted blocks", [](_file_class*) {}, {}},
  };
  struct Writer {
    const char* what;
    std::function<int64_t(_file_class*)> append;  // block 9
    int64_t bytes;                                // of the block in the file
  };
  const Writer writers[] = {
      {"put_data_block", [](_file_class* f) { return int64_t{put_data_block(f, 9, 2, 0, payload_of(9, kLen).data())}; },
       22 + kLen},
      {"put_long_data_block",
       [](_file_class* f) { return put_long_data_block(f, 9, 2, kLen, 0, payload_of(9, kLen).data()); }, 22 + kLen},
      {"put_extended_data_block",
       [](_file_class* f) { return int64_t{put_extended_data_block(f, 9, 2, 0, payload_of(9, kLen).data(), nullptr)}; },
       22 + 12 + kLen},  // the extension area of the file's bin identifier
  };
  int n = 0;
  for (const ChainEnd& e : ends) {
    for (const Tail& t : tails) {
      for (const Writer& w : writers) {
        const std::string what = std::string(t.what) + ", " + e.what + ", " + w.what;
        const std::string path = dir / ("tail" + std::to_string(n++) + ".qdf");
        int64_t counted_end = 0;
        {
          Object o;
          make_data_file(o, path, kLen, "tail", 0);
          e.blocks(&o.f);
          counted_end = size_of(path);
          t.put(&o.f, path);
        }
        const Bytes before = read_bytes(path);
        ASSERT_GT(static_cast<int64_t>(before.size()), counted_end) << what;

        // Another object appends.
        Object o;
        ASSERT_TRUE(o.open(path)) << what;
        const int64_t end = w.append(&o.f);
        std::map<uint32_t, uint32_t> listed = e.counted;
        if (!t.never_reported) {
          EXPECT_EQ(end, 0) << what;
          EXPECT_EQ(error_file(&o.f), QWFILE_TAIL) << what;
          EXPECT_STREQ(file_error_strings[error_file(&o.f)], "QWFILE_TAIL") << what;
          EXPECT_EQ(read_bytes(path), before) << what << ": the file changed";
          expect_blocks(path, listed, what, tail_payload);
          continue;
        }
        EXPECT_EQ(end, counted_end + w.bytes) << what << ": the tail is not cut off";
        EXPECT_EQ(end, size_of(path)) << what;
        listed[9] = kLen;
        expect_blocks(path, listed, what, tail_payload);
        // A third object appends behind it in turn.
        Object third;
        ASSERT_TRUE(third.open(path)) << what;
        ASSERT_GT(put_data_block(&third.f, 10, 2, 0, payload_of(10, kLen).data()), 0) << what;
        listed[10] = kLen;
        expect_blocks(path, listed, what, tail_payload);
      }
    }
  }
}

// A chain as an earlier version of the library left it when it appended
// behind bytes that were no block: the last counted block's next offset led
// over them to the new block. Every reader reads every block, and blocks go
// behind it.
TEST(BehindTheBlocks, AChainLedOverKeptBytesReadsAndTakesBlocks) {
  ScratchDir dir;
  constexpr uint32_t kLen = 256;
  struct Kept {
    const char* what;
    PutTail put;
  };
  const Kept kept[] = {
      {"bytes of write_file", [](_file_class* f, const std::string&) { note_at_end(f); }},
      {"a whole block no header counts",
       [](_file_class* f, const std::string& path) { uncounted_blocks(f, path, 1, 0); }},
  };
  int n = 0;
  for (const Kept& k : kept) {
    const std::string path = dir / ("linked" + std::to_string(n++) + ".qdf");
    int64_t last = 0;  // the header of block 2
    {
      Object o;
      make_data_file(o, path, kLen, "linked", 1);
      last = size_of(path);
      ASSERT_GT(put_data_block(&o.f, 2, 2, 0, payload_of(2, kLen).data()), 0);
      k.put(&o.f, path);
    }
    // Block 3 behind the kept bytes, and the link to it.
    Bytes bytes = read_bytes(path);
    const auto at = static_cast<uint32_t>(bytes.size());
    _data_block_header bh{};
    bh.data_offset = static_cast<int32_t>(at + kBlockHeaderSize);
    bh.next_block_offset = static_cast<int32_t>(at + kBlockHeaderSize + kLen);
    bh.block_type = 2;
    bh.block_no = 3;
    bh.block_length = kLen;
    bytes.resize(at + kBlockHeaderSize);
    encode_block_header(bh, bytes.data() + at);
    const Bytes third = payload_of(3, kLen);
    bytes.insert(bytes.end(), third.begin(), third.end());
    store_u32(bytes.data() + last + 6, at);
    _qwfile_header h = decode_header(bytes.data());
    h.block_count = 3;
    h.long_block_count = 3;
    prepare_hdr_chksum(&h);
    encode_header(h, bytes.data());
    write_bytes(path, bytes);
    expect_blocks(path, numbered(1, 3, kLen), k.what);

    Object o;
    ASSERT_TRUE(o.open(path)) << k.what;
    EXPECT_EQ(put_data_block(&o.f, 4, 2, 0, payload_of(4, kLen).data()), int64_t{bh.next_block_offset} + 22 + kLen)
        << k.what;
    expect_blocks(path, numbered(1, 4, kLen), k.what);
  }
}

// No state that the library's writers or a killed writer leave makes a file
// refuse appends for good: a section write that failed is cut off, the area
// keeps its size while a killed writer's block lies behind it, and sections
// rewritten shorter before any block leave nothing behind them. (A ZIP writer
// killed between its archive and its count: KilledWriter above.)
TEST_F(KilledWriter, NoStateAWriterLeavesRefusesTheNextAppends) {
  testing_support::HangGuard guard(120);
  constexpr uint32_t kLen = 256;
  const auto create = [](Object& o, const std::string& path, const std::string& title) {
    ASSERT_EQ(create_qwfile(&o.f, path.c_str(), nullptr), 1);
    const std::string info = "TITLE : " + title + '\0' + '\0';
    ASSERT_EQ(put_info(&o.f, kWriterId, 0x3000, info.c_str()), 0);
  };
  std::string long_body;
  for (int i = 0; i < 10; ++i) long_body += "PARAMETER_" + std::to_string(i) + " = " + std::string(30, 'v') + '\0';
  long_body += '\0';
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> leave;
  };
  const Case cases[] = {
      {"a first block killed inside its payload, then an area of another size",
       [&](const std::string& path) {
         {
           Object o;
           make_data_file(o, path, kLen, "killed first block", 0);
         }
         g_stop_length = kLen;
         StoppedWriter child(path, [=](_file_class* f) {
           rt::IoHooks hooks{};
           hooks.write = stop_in_write;
           rt::set_io_hooks(&hooks);
           put_data_block(f, 60, 2, 0, payload_of(60, kLen).data());
         });
         ASSERT_TRUE(child.stopped());
         ASSERT_TRUE(child.kill());
         const Bytes left = read_bytes(path);
         Object o;
         ASSERT_TRUE(o.open(path));
         ASSERT_GE(reopen_file(&o.f), 0);
         EXPECT_EQ(put_measure_info(&o.f, "abcdefghijklmnop", 4, 4, kLen), 0);
         EXPECT_EQ(error_file(&o.f), QWFILE_REFUSED);
         EXPECT_EQ(read_bytes(path), left);
       }},
      {"put_body cut short by a full disk, then the area",
       [&](const std::string& path) {
         Object o;
         create(o, path, "full disk");
         const int64_t before = size_of(path);
         {
           FileSizeLimit limit(static_cast<rlim_t>(before + 100));
           EXPECT_EQ(put_body(&o.f, long_body.c_str()), -1);
           EXPECT_EQ(error_file(&o.f), QWFILE_WRITE);
         }
         EXPECT_EQ(size_of(path), before) << "what the failed section wrote is not cut off";
         ASSERT_EQ(put_measure_info(&o.f, "abcd", 1, 4, kLen), 4);
       }},
      {"put_body cut short by a full disk, then again with room",
       [&](const std::string& path) {
         Object o;
         create(o, path, "full disk, again");
         {
           FileSizeLimit limit(static_cast<rlim_t>(size_of(path) + 100));
           EXPECT_EQ(put_body(&o.f, long_body.c_str()), -1);
         }
         ASSERT_EQ(put_body(&o.f, long_body.c_str()), 0);
         ASSERT_EQ(put_measure_info(&o.f, "abcd", 1, 4, kLen), 4);
         std::vector<char> body(static_cast<size_t>(get_body(&o.f, nullptr)));
         EXPECT_GT(get_body(&o.f, body.data()), 0);
         EXPECT_STREQ(body.data(), ("PARAMETER_0 = " + std::string(30, 'v')).c_str());
       }},
      {"the area written smaller before any block",
       [&](const std::string& path) {
         Object o;
         make_data_file(o, path, kLen, "smaller area", 0, 16);
         ASSERT_EQ(put_measure_info(&o.f, "abcd", 1, 4, kLen), 4);
       }},
      {"the sections written again, shorter, before any block",
       [&](const std::string& path) {
         Object o;
         create(o, path, "a long title that is written first, and then again shorter");
         ASSERT_EQ(put_body(&o.f, long_body.c_str()), 0);
         ASSERT_EQ(put_measure_info(&o.f, "abcdefgh", 2, 4, kLen), 8);
         const std::string info = std::string("TITLE : short") + '\0' + '\0';
         ASSERT_EQ(put_info(&o.f, kWriterId, 0x3000, info.c_str()), 0);
         ASSERT_EQ(put_body(&o.f, setup_of("GAIN = 2").c_str()), 0);
         ASSERT_EQ(put_measure_info(&o.f, "abcd", 1, 4, kLen), 4);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("left" + std::to_string(n++) + ".qdf");
    c.leave(path);
    Object o;
    ASSERT_TRUE(o.open(path)) << c.what;
    for (uint32_t no = 1; no <= 3; ++no) {
      EXPECT_GT(put_data_block(&o.f, static_cast<int>(no), 2, 0, payload_of(no, kLen).data()), 0)
          << c.what << ", block " << no << ": " << file_error_strings[error_file(&o.f)];
    }
    expect_blocks(path, numbered(1, 3, kLen), c.what);
  }
}

// ---- two writers on one file -----------------------------------------------------

constexpr uint32_t kSharedLength = 256;

// Payload length of a block of the long-block runs: some shorter, some longer
// than the file's data_block_length, so the writers raise it in turn.
uint32_t long_length(uint32_t no) { return 40 + (no * 97) % 700; }

// Appends block `no` as the case writes it: the payload length when
// reported, else 0.
uint32_t append_block(_file_class* f, bool long_blocks, uint32_t no) {
  if (long_blocks) {
    const uint32_t length = long_length(no);
    return put_long_data_block(f, static_cast<int>(no), 2, length, 0, payload_of(no, length).data()) > 0 ? length : 0;
  }
  return put_data_block(f, static_cast<int>(no), 2, 0, payload_of(no, kSharedLength).data()) > 0 ? kSharedLength : 0;
}

TEST(TwoWriters, EveryBlockAWriterReportedIsListedAndReadsBack) {
  testing_support::HangGuard guard(300);
  ScratchDir dir;
  constexpr int kProcesses = 4;
  constexpr uint32_t kPerWriter = 25;
  int n = 0;
  for (const bool processes : {false, true}) {
    for (const bool long_blocks : {false, true}) {
      const std::string what =
          std::string(processes ? "processes" : "objects") + ", " + (long_blocks ? "long blocks" : "fixed-size blocks");
      const std::string path = dir / ("shared" + std::to_string(n++) + ".qdf");
      std::map<uint32_t, uint32_t> reported{{1, kSharedLength}};
      {
        Object o;
        make_data_file(o, path, kSharedLength, "two writers", 1);
      }
      if (!processes) {
        // Two objects on one path in turn; each call finds the other's blocks.
        Object a, b;
        ASSERT_TRUE(a.open(path));
        ASSERT_TRUE(b.open(path));
        for (uint32_t i = 0; i < kPerWriter; ++i) {
          for (Object* o : {&a, &b}) {
            const uint32_t no = (o == &a ? 1000 : 2000) + i;
            const uint32_t length = append_block(&o->f, long_blocks, no);
            EXPECT_GT(length, 0u) << what << ": block " << no;
            if (length > 0) reported[no] = length;
          }
        }
      } else {
        struct Child {
          pid_t pid;
          int fd;
        };
        std::vector<Child> children;
        for (int p = 0; p < kProcesses; ++p) {
          int fds[2];
          ASSERT_EQ(::pipe(fds), 0);
          const pid_t pid = ::fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            ::close(fds[0]);
            Object o;
            if (!o.open(path)) ::_exit(3);
            for (uint32_t i = 0; i < kPerWriter; ++i) {
              const uint32_t no = static_cast<uint32_t>(p + 1) * 1000 + i;
              const uint32_t report[2] = {no, append_block(&o.f, long_blocks, no)};
              if (::write(fds[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(4);
            }
            ::_exit(0);
          }
          ::close(fds[1]);
          children.push_back({pid, fds[0]});
        }
        for (const Child& c : children) {
          uint32_t report[2];
          while (::read(c.fd, report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
            EXPECT_GT(report[1], 0u) << what << ": block " << report[0];
            if (report[1] > 0) reported[report[0]] = report[1];
          }
          ::close(c.fd);
          int status = 0;
          ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
        }
      }
      expect_blocks(path, reported, what);
    }
  }
}

// The lock is the large-file layer's: a handle of that layer writing the file
// keeps block writers out; a writer waits for the lock and gives up after its
// bound with the write error, nothing written.
TEST(TwoWriters, AWriterWaitsForTheLockAndGivesUpAfterItsBound) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  const std::string path = dir / "locked.qdf";
  {
    Object o;
    make_data_file(o, path, 64, "locked", 1);
  }
  Object o;
  ASSERT_TRUE(o.open(path));
  const Bytes before = read_bytes(path);
  util::LargeFileHandle holder = util::OpenLargeFile(path.c_str(), 0, 2, 0);
  ASSERT_NE(holder, util::kInvalidLargeFileHandle);
  blocks::set_lock_wait(50);
  EXPECT_EQ(put_data_block(&o.f, 2, 2, 0, payload_of(2, 64).data()), 0);
  EXPECT_EQ(error_file(&o.f), QWFILE_LOCKED);
  EXPECT_EQ(put_long_data_block(&o.f, 2, 2, 64, 0, payload_of(2, 64).data()), 0);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(state_file(&o.f), kClosed);

  // The holder lets go while the writer waits with its normal bound.
  blocks::set_lock_wait(-1);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    util::CloseLargeFile(holder);
  });
  EXPECT_GT(put_data_block(&o.f, 2, 2, 0, payload_of(2, 64).data()), 0);
  release.join();
  expect_blocks(path, {{1, 64}, {2, 64}}, "after the wait");

  // While a block writer holds the lock, the large-file layer cannot open the
  // file for writing.
  g_calls = 0;
  g_stop_at = 1;
  static util::LargeFileHandle seen;
  seen = 0;
  static std::string locked_path;
  locked_path = path;
  update_zip_progress = [] {
    if (++g_calls == 1) seen = util::OpenLargeFile(locked_path.c_str(), 0, 2, 0);
  };
  blocks::set_transfer_piece(16);
  EXPECT_GT(put_long_data_block(&o.f, 3, 2, 64, 0, payload_of(3, 64).data()), 0);
  blocks::set_transfer_piece(0);
  update_zip_progress = nullptr;
  EXPECT_EQ(seen, util::kInvalidLargeFileHandle);
}

// ---- a file replaced under the object's path ---------------------------------------

TEST(ReplacedFile, AWriterRefusesAFileItDidNotOpen) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  constexpr uint32_t kLen = 64;
  struct Case {
    const char* what;
    bool renamed;       // else rewritten in place under the same name
    bool append_first;  // else the object still holds the file it created
  } cases[] = {
      {"renamed over after an append", true, true},
      {"renamed over while the object holds it open", true, false},
      {"rewritten in place", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("run" + std::to_string(n) + ".qdf");
    const std::string other = dir / ("other" + std::to_string(n++) + ".qdf");
    Object a;
    make_data_file(a, path, kLen, "first", 1);
    if (c.append_first) {
      ASSERT_GT(put_data_block(&a.f, 2, 2, 0, payload_of(2, kLen).data()), 0) << c.what;
    }

    // Another program saves its own measurement under the name.
    ASSERT_TRUE(c.renamed ? save_other_measurement(other, path) : save_other_measurement(path)) << c.what;

    const Bytes theirs = read_bytes(path);
    EXPECT_EQ(put_data_block(&a.f, 3, 2, 0, payload_of(3, kLen).data()), 0) << c.what;
    EXPECT_EQ(error_file(&a.f), QWFILE_REOPEN) << c.what;
    EXPECT_EQ(put_long_data_block(&a.f, 3, 2, kLen, 0, payload_of(3, kLen).data()), 0) << c.what;
    EXPECT_EQ(put_extended_data_block(&a.f, 3, 2, 0, payload_of(3, kLen).data(), nullptr), 0) << c.what;
    EXPECT_EQ(read_bytes(path), theirs) << c.what;
    expect_blocks(path, {{101, 128}, {102, 128}, {103, 128}, {104, 128}}, c.what);
  }
}

// A header on disk that another writer changed other than by counting blocks
// is not the one the object left: its writers refuse it.
TEST(ReplacedFile, AHeaderChangedOtherThanByBlocksIsRefused) {
  ScratchDir dir;
  const std::string path = dir / "changed.qdf";
  Object a;
  make_data_file(a, path, 64, "changed", 1);
  // Another program sets data_block_length to 32.
  Bytes bytes = read_bytes(path);
  bytes[20] = 32;
  bytes[21] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < 40; i += 2) sum += bytes[i] | (bytes[i + 1] << 8);
  bytes[40] = static_cast<uint8_t>((0x55AA - sum) & 0xFF);
  bytes[41] = static_cast<uint8_t>(((0x55AA - sum) >> 8) & 0xFF);
  write_bytes(path, bytes);
  const Bytes before = read_bytes(path);
  EXPECT_EQ(put_data_block(&a.f, 2, 2, 0, payload_of(2, 64).data()), 0);
  EXPECT_EQ(error_file(&a.f), QWFILE_REOPEN);
  EXPECT_EQ(read_bytes(path), before);
  // An object that reads the header again writes on.
  ASSERT_EQ(valid_qwfile(&a.f, kWriterId, 0), 15);
  EXPECT_GT(put_data_block(&a.f, 2, 2, 0, payload_of(2, 32).data()), 0);
}

// ---- headers the writers refuse ----------------------------------------------------

TEST(RefusedHeaders, RevisionTenAndOversizedExtensionAreasTakeNoBlock) {
  ScratchDir dir;
  constexpr uint32_t kLen = 32;
  const Bytes data = payload_of(7, kLen);
  const Bytes info(60, 0xA5);
  struct Case {
    const char* what;
    uint16_t revision;
    uint16_t ext_length;
    bool fixed_taken, long_taken, extended_taken;
  } cases[] = {
      {"revision 10", 0x000A, 12, false, false, false},
      {"extension area of 61 bytes", 0x300F, 61, true, true, false},
      {"extension area of 60 bytes", 0x300F, 60, true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("refused" + std::to_string(n++) + ".qdf");
    {
      Object o;
      make_data_file(o, path, kLen, "refused", 1);
    }
    Bytes bytes = read_bytes(path);
    bytes[0] = static_cast<uint8_t>(c.revision);
    bytes[1] = static_cast<uint8_t>(c.revision >> 8);
    bytes[38] = static_cast<uint8_t>(c.ext_length);
    bytes[39] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < 40; i += 2) sum += bytes[i] | (bytes[i + 1] << 8);
    bytes[40] = static_cast<uint8_t>((0x55AA - sum) & 0xFF);
    bytes[41] = static_cast<uint8_t>(((0x55AA - sum) >> 8) & 0xFF);
    write_bytes(path, bytes);

    const std::vector<std::pair<bool, std::function<int64_t(_file_class*)>>> writers = {
        {c.fixed_taken, [&](_file_class* f) { return int64_t{put_data_block(f, 7, 2, 0, data.data())}; }},
        {c.long_taken, [&](_file_class* f) { return put_long_data_block(f, 7, 2, kLen, 0, data.data()); }},
        {c.extended_taken,
         [&](_file_class* f) { return int64_t{put_extended_data_block(f, 7, 2, 0, data.data(), info.data())}; }},
    };
    int w = 0;
    for (const auto& [taken, write] : writers) {
      write_bytes(path, bytes);
      Object o;
      ASSERT_TRUE(o.open(path)) << c.what;
      if (taken) {
        EXPECT_GT(write(&o.f), 0) << c.what << ", writer " << w;
      } else {
        EXPECT_EQ(write(&o.f), 0) << c.what << ", writer " << w;
        EXPECT_EQ(read_bytes(path), bytes) << c.what << ", writer " << w;
      }
      ++w;
    }
    if (c.extended_taken) {
      // The block the extended writer took reads back whole.
      Object o;
      ASSERT_TRUE(o.open(path));
      Bytes back(kLen), info_back(c.ext_length);
      EXPECT_GT(get_extended_data_block(&o.f, 7, 0, nullptr, nullptr, back.data(), info_back.data()), 0);
      EXPECT_EQ(back, data);
      EXPECT_EQ(info_back, Bytes(info.begin(), info.begin() + c.ext_length));
    }
  }
}

}  // namespace

// Data blocks. Compressed blocks: 16 MiB of measurement-like data written to a
// data file in blocks of 1 MiB (each a ZIP archive, deflate level 3) and read
// back, each block beside zlib's own raw deflate (or inflate and CRC) of the
// same block at the same level, which bound what the archive layer can
// reach. Block and floor alternate block by block, so that a loaded machine
// weighs on both alike; the benchmark's time is the data file's, and the
// counters give the floor (floor_ms) and the ratio of the two. The first
// append of an object to a long chain beside its next append. And small
// blocks read one by one, each call reopening the file, beside the system
// calls such a read cannot do without. Small blocks appended one by one,
// and a handle of the large-file layer opened and closed, each beside the
// system calls it cannot do without.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchmarks/bench_timing.h"
#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "support/large_file.h"

namespace {

constexpr uint32_t kBlock = 1 << 20;
constexpr int kBlocks = 16;
constexpr int64_t kTotal = int64_t{kBlock} * kBlocks;

// 16-bit samples of slow sine waves, quantised to 64 codes, with one bit of
// noise.
const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(static_cast<size_t>(kTotal));
    uint32_t noise = 12345;
    for (size_t i = 0; i < v.size() / 2; ++i) {
      noise = noise * 1103515245u + 12345u;
      const double s =
          8000.0 * std::sin(static_cast<double>(i) * 0.001) + 2000.0 * std::sin(static_cast<double>(i) * 0.037);
      const auto sample =
          static_cast<uint16_t>(static_cast<int32_t>(s) / 64 * 64 + 32768 + static_cast<int32_t>((noise >> 16) & 1));
      v[2 * i] = static_cast<uint8_t>(sample);
      v[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    return v;
  }();
  return d;
}

const uint8_t* block(int i) { return data().data() + static_cast<size_t>(i) * kBlock; }

struct TempFile {
  TempFile() {
    std::string templ = (std::filesystem::temp_directory_path() / "mrz-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    dir = templ;
    path = dir + "/blocks.qdf";
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir, path;
};

using mrz_bench::seconds;

constexpr char kBenchId[] =
    "\x04"
    "bench\x04";

// A fresh data file ready for blocks; the object ends closed with its header
// record.
void start_file(datafile::_file_class& f, const std::string& path, uint32_t data_block_length = kBlock) {
  using namespace datafile;
  create_empty_file(&f);
  create_qwfile(&f, path.c_str(), nullptr);
  const char info[] = "TITLE : bench\0";
  put_info(&f, kBenchId, 0, info);
  put_measure_info(&f, nullptr, 0, 0, data_block_length);
}

// zlib alone: raw deflate of one block at level 3 into a buffer of its bound,
// as the archive holds it.
std::vector<uint8_t> raw_deflate(const uint8_t* in) {
  z_stream z{};
  deflateInit2(&z, 3, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, kBlock));
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = kBlock;
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib alone: raw inflate of one block in one step, and the CRC the archive
// reader checks as well.
void raw_inflate(const std::vector<uint8_t>& packed, uint8_t* out) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  z.next_in = const_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = out;
  z.avail_out = kBlock;
  if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  inflateEnd(&z);
  benchmark::DoNotOptimize(crc32(0, out, kBlock));
}

void BM_DataFileCompressedBlocksWrite(benchmark::State& state) {
  TempFile tmp;
  data();
  double total = 0, floor = 0;
  for (auto _ : state) {
    datafile::_file_class f;
    start_file(f, tmp.path);
    double t = 0;
    for (int i = 0; i < kBlocks; ++i) {
      t += seconds([&] {
        if (datafile::put_long_data_block(&f, i, 0x1001, kBlock, 0, block(i)) <= 0) std::abort();
      });
      floor += seconds([&] { benchmark::DoNotOptimize(raw_deflate(block(i)).data()); });
    }
    state.SetIterationTime(t);
    total += t;
    state.counters["size_ratio"] = static_cast<double>(std::filesystem::file_size(tmp.path)) / kTotal;
    datafile::unlink_qwfile(&f);
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = total / floor;
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_DataFileCompressedBlocksWrite)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DataFileCompressedBlocksRead(benchmark::State& state) {
  TempFile tmp;
  datafile::_file_class f;
  start_file(f, tmp.path);
  std::vector<std::vector<uint8_t>> packed;
  for (int i = 0; i < kBlocks; ++i) {
    if (datafile::put_long_data_block(&f, i, 0x1001, kBlock, 0, block(i)) <= 0) std::abort();
    packed.push_back(raw_deflate(block(i)));
  }
  std::vector<uint8_t> back(kBlock), scratch(kBlock);
  double total = 0, floor = 0;
  for (auto _ : state) {
    double t = 0;
    int64_t pos = 0;
    for (int i = 0; i < kBlocks; ++i) {
      t += seconds([&] {
        pos = datafile::get_data_block(&f, i, pos, nullptr, nullptr, back.data());
        if (pos <= 0) std::abort();
      });
      floor += seconds([&] { raw_inflate(packed[static_cast<size_t>(i)], scratch.data()); });
    }
    state.SetIterationTime(t);
    total += t;
    benchmark::DoNotOptimize(back.data());
  }
  if (std::memcmp(back.data(), block(kBlocks - 1), kBlock) != 0) std::abort();
  datafile::unlink_qwfile(&f);
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = total / floor;
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_DataFileCompressedBlocksRead)->UseManualTime()->Unit(benchmark::kMillisecond);

// A file of `count` blocks of kSmallLength bytes (0x5A) in `f`, which stays
// open on it.
constexpr uint32_t kSmallLength = 64;
void start_small_blocks(datafile::_file_class& f, const std::string& path, int count) {
  const std::vector<uint8_t> payload(kSmallLength, 0x5A);
  start_file(f, path, kSmallLength);
  for (int i = 0; i < count; ++i)
    if (datafile::put_data_block(&f, i, 2, 0, payload.data()) <= 0) std::abort();
}

// Runs `piece` and its floor alternately, `count` times per iteration (each
// with the round's number): the benchmark's time is the pieces', floor_ms
// gives the floor's per iteration and ratio the two.
template <class Piece, class Floor>
void beside_floor(benchmark::State& state, int count, Piece piece, Floor floor_step) {
  double total = 0, floor = 0;
  for (auto _ : state) {
    double t = 0;
    for (int i = 0; i < count; ++i) {
      t += seconds([&] { piece(i); });
      floor += seconds([&] { floor_step(i); });
    }
    state.SetIterationTime(t);
    total += t;
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = total / floor;
}

// The first append of an object to a file of 20,000 blocks of 64 bytes, which
// walks the whole chain once to find its end, beside the next append of the
// same object, which reads only the last block header it knows. The time is
// the first append's; next_ms gives the next one's and ratio the two.
void BM_DataFileFirstAppend(benchmark::State& state) {
  using namespace datafile;
  constexpr int kChain = 20000;
  TempFile tmp;
  {
    _file_class f;
    start_small_blocks(f, tmp.path, kChain);
    unlink_qwfile(&f);
  }
  const std::vector<uint8_t> payload(kSmallLength, 0x5A);
  double first = 0, next = 0;
  int block = kChain;
  for (auto _ : state) {
    _file_class f;
    create_empty_file(&f);
    if (open_qwfile(&f, tmp.path.c_str(), nullptr) != 1 || valid_qwfile(&f, kBenchId, 0) <= 0) std::abort();
    const double t = seconds([&] {
      if (put_data_block(&f, block++, 2, 0, payload.data()) <= 0) std::abort();
    });
    next += seconds([&] {
      if (put_data_block(&f, block++, 2, 0, payload.data()) <= 0) std::abort();
    });
    unlink_qwfile(&f);
    state.SetIterationTime(t);
    first += t;
  }
  state.counters["next_ms"] = next / static_cast<double>(state.iterations()) * 1e3;
  state.counters["ratio"] = first / next;
}
BENCHMARK(BM_DataFileFirstAppend)->UseManualTime()->Unit(benchmark::kMillisecond);

// Blocks of 64 bytes read one after the other, each from the position the
// read before gave (no walk): every call reopens the file, checks it is the
// file the object opened, reads the block header and payload and closes the
// file again. The floor is what any such read must do: open, read the header
// and the payload at their offsets, close. Time per 1,000 blocks.
void BM_DataFileSmallBlockRead(benchmark::State& state) {
  using namespace datafile;
  constexpr int kCount = 1000;
  constexpr uint32_t kLength = kSmallLength;
  constexpr int64_t kHeader = kBlockHeaderSize;
  TempFile tmp;
  _file_class f;
  start_small_blocks(f, tmp.path, kCount);
  const int64_t first = f.header->first_block_offset;
  std::vector<uint8_t> back(kLength), scratch(kHeader + kLength);
  int64_t pos = 0;
  beside_floor(
      state, kCount,
      [&](int i) {
        pos = get_data_block(&f, i, i == 0 ? 0 : pos, nullptr, nullptr, back.data());
        if (pos <= 0) std::abort();
      },
      [&](int i) {
        const int64_t at = first + i * (kHeader + kLength);
        const int fd = ::open(tmp.path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::pread(fd, scratch.data(), kHeader, at) != kHeader ||
            ::pread(fd, scratch.data() + kHeader, kLength, at + kHeader) != kLength)
          std::abort();
        ::close(fd);
      });
  unlink_qwfile(&f);
}
BENCHMARK(BM_DataFileSmallBlockRead)->UseManualTime()->Unit(benchmark::kMillisecond);

// Blocks of 64 bytes appended one after the other by one object, each call
// reopening the file, taking the writers' lock, checking the file and its
// header and closing the file again. The floor is what any such append must
// do: open, write the block and the header at their offsets, close. Time per
// 1,000 blocks.
void BM_DataFileSmallBlockAppend(benchmark::State& state) {
  using namespace datafile;
  TempFile tmp;
  _file_class f;
  start_small_blocks(f, tmp.path, 1);
  const std::string floor_path = tmp.dir + "/floor.bin";
  const std::vector<uint8_t> payload(kBlockHeaderSize + kSmallLength, 0x5A);
  int block = 1;
  int64_t floor_end = 0;
  beside_floor(
      state, 1000,
      [&](int) {
        if (put_data_block(&f, block++, 2, 0, payload.data()) <= 0) std::abort();
      },
      [&](int) {
        const int fd = ::open(floor_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::pwrite(fd, payload.data(), payload.size(), floor_end) != static_cast<ssize_t>(payload.size()) ||
            ::pwrite(fd, payload.data(), kHeaderSize, 0) != static_cast<ssize_t>(kHeaderSize))
          std::abort();
        ::close(fd);
        floor_end += static_cast<int64_t>(payload.size());
      });
  unlink_qwfile(&f);
}
BENCHMARK(BM_DataFileSmallBlockAppend)->UseManualTime()->Unit(benchmark::kMillisecond);

// A handle of the large-file layer opened for reading and closed again, 1,000
// times, beside the open and close of the file by the system alone.
void BM_LargeFileOpenClose(benchmark::State& state) {
  TempFile tmp;
  const util::LargeFileHandle made = util::OpenLargeFile(tmp.path.c_str(), 0, 0, 0);
  if (made == util::kInvalidLargeFileHandle) std::abort();
  util::CloseLargeFile(made);
  beside_floor(
      state, 1000,
      [&](int) {
        const util::LargeFileHandle h = util::OpenLargeFile(tmp.path.c_str(), 1, 2, 0);
        if (h == util::kInvalidLargeFileHandle || util::CloseLargeFile(h) != 0) std::abort();
      },
      [&](int) {
        const int fd = ::open(tmp.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        ::close(fd);
      });
}
BENCHMARK(BM_LargeFileOpenClose)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Compressed data blocks: 64 MiB of measurement-like data written to a data
// file in blocks of 1 MiB (each a ZIP archive, deflate level 3) and read back,
// beside zlib's own raw deflate and inflate of the same blocks at the same
// level, which bound what the archive layer can reach.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"

namespace {

constexpr uint32_t kBlock = 1 << 20;
constexpr int kBlocks = 64;
constexpr int64_t kTotal = int64_t{kBlock} * kBlocks;

// 16-bit samples of slow sine waves, quantised to 64 codes, with one bit of
// noise.
const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(static_cast<size_t>(kTotal));
    uint32_t noise = 12345;
    for (size_t i = 0; i < v.size() / 2; ++i) {
      noise = noise * 1103515245u + 12345u;
      const double s = 8000.0 * std::sin(static_cast<double>(i) * 0.001) + 2000.0 * std::sin(static_cast<double>(i) * 0.037);
      const auto sample = static_cast<uint16_t>(static_cast<int32_t>(s) / 64 * 64 + 32768 + static_cast<int32_t>((noise >> 16) & 1));
      v[2 * i] = static_cast<uint8_t>(sample);
      v[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
    }
    return v;
  }();
  return d;
}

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

// Writes the 64 blocks into a fresh data file; the object ends closed with
// its header record.
void write_blocks(datafile::_file_class& f, const std::string& path) {
  using namespace datafile;
  create_empty_file(&f);
  create_qwfile(&f, path.c_str(), nullptr);
  const char info[] = "TITLE : bench\0";
  put_info(&f, "\x04" "bench\x04", 0, info);
  put_measure_info(&f, nullptr, 0, 0, kBlock);
  const uint8_t* p = data().data();
  for (int i = 0; i < kBlocks; ++i)
    if (put_long_data_block(&f, i, 0x1001, kBlock, 0, p + static_cast<size_t>(i) * kBlock) <= 0) std::abort();
}

void BM_DataFileCompressedBlocksWrite(benchmark::State& state) {
  TempFile tmp;
  data();
  for (auto _ : state) {
    datafile::_file_class f;
    write_blocks(f, tmp.path);
    state.counters["ratio"] = static_cast<double>(std::filesystem::file_size(tmp.path)) / kTotal;
    datafile::unlink_qwfile(&f);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_DataFileCompressedBlocksWrite)->Unit(benchmark::kMillisecond);

void BM_DataFileCompressedBlocksRead(benchmark::State& state) {
  TempFile tmp;
  datafile::_file_class f;
  write_blocks(f, tmp.path);
  std::vector<uint8_t> back(kBlock);
  for (auto _ : state) {
    int64_t pos = 0;
    for (int i = 0; i < kBlocks; ++i) {
      pos = datafile::get_data_block(&f, i, pos, nullptr, nullptr, back.data());
      if (pos <= 0) std::abort();
    }
    benchmark::DoNotOptimize(back.data());
  }
  if (std::memcmp(back.data(), data().data() + (kBlocks - 1) * size_t{kBlock}, kBlock) != 0) std::abort();
  datafile::unlink_qwfile(&f);
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_DataFileCompressedBlocksRead)->Unit(benchmark::kMillisecond);

// zlib alone: raw deflate of every block at level 3 into a buffer, as the
// archive holds it.
std::vector<std::vector<uint8_t>> zlib_deflate_all() {
  std::vector<std::vector<uint8_t>> out(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    z_stream z{};
    deflateInit2(&z, 3, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    out[i].resize(deflateBound(&z, kBlock));
    z.next_in = const_cast<Bytef*>(data().data() + static_cast<size_t>(i) * kBlock);
    z.avail_in = kBlock;
    z.next_out = out[i].data();
    z.avail_out = static_cast<uInt>(out[i].size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out[i].resize(z.total_out);
    deflateEnd(&z);
  }
  return out;
}

void BM_ZlibDeflateLevel3(benchmark::State& state) {
  data();
  size_t total = 0;
  for (auto _ : state) {
    const auto out = zlib_deflate_all();
    total = 0;
    for (const auto& o : out) total += o.size();
    benchmark::DoNotOptimize(total);
  }
  state.counters["ratio"] = static_cast<double>(total) / kTotal;
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ZlibDeflateLevel3)->Unit(benchmark::kMillisecond);

void BM_ZlibInflate(benchmark::State& state) {
  const auto packed = zlib_deflate_all();
  std::vector<uint8_t> back(kBlock);
  for (auto _ : state) {
    for (const auto& p : packed) {
      z_stream z{};
      inflateInit2(&z, -MAX_WBITS);
      z.next_in = const_cast<Bytef*>(p.data());
      z.avail_in = static_cast<uInt>(p.size());
      z.next_out = back.data();
      z.avail_out = kBlock;
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
      inflateEnd(&z);
      // The archive reader checks the CRC of every entry as well.
      benchmark::DoNotOptimize(crc32(0, back.data(), kBlock));
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

}  // namespace

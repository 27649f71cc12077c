// The archive layer: our archives read by an independent reader (zlib, and
// unzip when it is installed), archives of other writers read by ours, the
// size limit of the archive area, hostile archives, progress and abort.
#include "datafile/zip_kit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/datafile/test_files.h"
#include "tests/start_program.h"
#include "tests/support/case_names.h"

using namespace datafile::zipkit;
using namespace datafile_test;

namespace {

// The entry of the committed archives: "sample 0" to "sample 1999", one a line.
Bytes fixture_data() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "sample " + std::to_string(i) + "\n";
  return bytes_of(s);
}

Bytes fixture(const std::string& name) { return read_bytes(std::string(DATAFILE_FIXTURES) + "/" + name); }

Bytes compressible(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("measurement "[i % 12] + (i / 4096) % 3);
  return b;
}

Bytes random_bytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

struct Recorder : ZipObserver {
  std::vector<double> fractions;
  size_t cancel_after = SIZE_MAX;  // cancel once this many fractions were seen
  void progress(double f) override { fractions.push_back(f); }
  bool cancelled() override { return fractions.size() >= cancel_after; }
};

ExtractResult extract(const Bytes& archive, Bytes& out, ZipObserver* o = nullptr) {
  return extract_first_entry(archive.data(), archive.size(), out.data(), out.size(), o);
}

TEST(ZipKit, OurArchiveIsOneDeflatedEntryThatAnIndependentInflaterReads) {
  const Bytes data = compressible(1 << 20);
  Bytes archive;
  ASSERT_EQ(create_archive(data.data(), data.size(), data.size(), archive, nullptr), kZipOk);
  ASSERT_LT(archive.size(), data.size());
  // Local header: signature, no encryption, deflate, CRC and sizes, the name.
  ASSERT_GT(archive.size(), 30u + 10u);
  EXPECT_EQ(le32(archive, 0), 0x04034B50u);
  EXPECT_EQ(le16(archive, 6) & 1, 0);
  EXPECT_EQ(le16(archive, 8), 8);
  const uint32_t crc = le32(archive, 14);
  const uint32_t comp = le32(archive, 18);
  EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  EXPECT_EQ(le32(archive, 22), data.size());
  const uint16_t name_len = le16(archive, 26);
  const uint16_t extra_len = le16(archive, 28);
  EXPECT_EQ(std::string(archive.begin() + 30, archive.begin() + 30 + name_len), "data_block");
  const size_t at = 30u + name_len + extra_len;
  ASSERT_LE(at + comp, archive.size());

  // Raw inflate with zlib gives the data back.
  Bytes back(data.size());
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = const_cast<Bytef*>(archive.data() + at);
  z.avail_in = comp;
  z.next_out = back.data();
  z.avail_out = static_cast<uInt>(back.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  EXPECT_EQ(back, data);
  // End of central directory with one entry.
  ASSERT_GE(archive.size(), 22u);
  EXPECT_EQ(le32(archive, archive.size() - 22), 0x06054B50u);
  EXPECT_EQ(le16(archive, archive.size() - 22 + 10), 1);

  // And our reader gives it back too.
  Bytes out(data.size());
  const ExtractResult r = extract(archive, out);
  EXPECT_EQ(r.status, kZipOk);
  EXPECT_EQ(r.produced, data.size());
  EXPECT_EQ(out, data);
}

TEST(ZipKit, OurArchivePassesUnzipTest) {
  if (testing_support::run_shell("command -v unzip >/dev/null 2>&1").status != 0) GTEST_SKIP() << "unzip is not installed";
  const Bytes data = compressible(300000);
  Bytes archive;
  ASSERT_EQ(create_archive(data.data(), data.size(), data.size(), archive, nullptr), kZipOk);
  ScratchDir dir;
  const std::string p = dir.path() + "/block.zip";
  write_bytes(p, archive);
  EXPECT_EQ(testing_support::run_shell("unzip -tq '" + p + "' >/dev/null").status, 0);
}

TEST(ZipKit, TheArchiveMustBeShorterThanItsArea) {
  const Bytes data = compressible(100000);
  Bytes archive;
  ASSERT_EQ(create_archive(data.data(), data.size(), data.size(), archive, nullptr), kZipOk);
  const uint64_t size = archive.size();
  // An area of exactly the archive's size is refused, one byte more holds it.
  EXPECT_EQ(create_archive(data.data(), data.size(), size, archive, nullptr), kZipNotSmaller);
  EXPECT_TRUE(archive.empty());
  EXPECT_EQ(create_archive(data.data(), data.size(), size + 1, archive, nullptr), kZipOk);
  EXPECT_EQ(archive.size(), size);
  EXPECT_LE(archive.capacity(), size);  // the area never grows past its limit

  const Bytes noise = random_bytes(100000);
  EXPECT_EQ(create_archive(noise.data(), noise.size(), noise.size(), archive, nullptr), kZipNotSmaller);
}

TEST(ZipKit, ProgressRisesToOneAndACancelStopsTheCompression) {
  const Bytes data = compressible(1 << 20);
  Bytes archive;
  Recorder rec;
  ASSERT_EQ(create_archive(data.data(), data.size(), data.size(), archive, &rec), kZipOk);
  ASSERT_GT(rec.fractions.size(), 10u);
  for (size_t i = 0; i < rec.fractions.size(); ++i) {
    EXPECT_GE(rec.fractions[i], 0.0);
    EXPECT_LE(rec.fractions[i], 1.0);
    if (i > 0) {
      EXPECT_GE(rec.fractions[i], rec.fractions[i - 1]);
    }
  }
  EXPECT_EQ(rec.fractions.back(), 1.0);

  Recorder stop;
  stop.cancel_after = 3;
  EXPECT_EQ(create_archive(data.data(), data.size(), data.size(), archive, &stop), kZipCancelled);
  EXPECT_TRUE(archive.empty());
  EXPECT_LT(stop.fractions.back(), 1.0);

  Recorder before;
  before.cancel_after = 0;
  EXPECT_EQ(create_archive(data.data(), data.size(), data.size(), archive, &before), kZipCancelled);
  EXPECT_TRUE(before.fractions.empty());
}

TEST(ZipKit, InflationPublishesProgressAndStopsOnCancel) {
  const Bytes data = compressible(1 << 20);
  Bytes archive;
  ASSERT_EQ(create_archive(data.data(), data.size(), data.size(), archive, nullptr), kZipOk);
  Bytes out(data.size());
  Recorder rec;
  EXPECT_EQ(extract(archive, out, &rec).status, kZipOk);
  ASSERT_GT(rec.fractions.size(), 1u);
  EXPECT_EQ(rec.fractions.back(), 1.0);
  for (size_t i = 1; i < rec.fractions.size(); ++i) EXPECT_GE(rec.fractions[i], rec.fractions[i - 1]);

  Recorder stop;
  stop.cancel_after = 2;
  const ExtractResult r = extract(archive, out, &stop);
  EXPECT_EQ(r.status, kZipOk);
  EXPECT_TRUE(r.cancelled);
  EXPECT_LT(r.produced, data.size());
}

// Archives of other writers: every conforming one gives the entry back.
class OtherWriters : public ::testing::TestWithParam<const char*> {};

TEST_P(OtherWriters, FirstEntryReadsBackByteExact) {
  const Bytes archive = fixture(GetParam());
  ASSERT_FALSE(archive.empty()) << GetParam();
  const Bytes data = fixture_data();
  Bytes out(data.size() + 10, 0xEE);
  Recorder rec;
  const ExtractResult r = extract(archive, out, &rec);
  EXPECT_EQ(r.status, kZipOk) << GetParam();
  EXPECT_EQ(r.produced, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(out[data.size()], 0xEE);  // nothing beyond the entry
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OtherWriters,
                         ::testing::Values("deflate.zip", "stored.zip", "comment.zip", "pipe.zip", "python_stream.zip",
                                           "two.zip"),
                         testing_support::ByRow());

// An entry whose compressed bytes take several reads from the archive and
// whose output takes many inflate steps comes back byte exact, with the
// progress of every step.
TEST(ZipKit, LargeEntriesReadBackByteExactStepByStep) {
  Bytes data = random_bytes(3 << 20, 7);
  for (size_t i = 0; i < data.size(); i += 2) data[i] = static_cast<uint8_t>(i >> 12);  // half the bytes compress
  Bytes archive;
  ASSERT_EQ(create_archive(data.data(), data.size(), data.size(), archive, nullptr), kZipOk);
  ASSERT_GT(archive.size(), size_t{1} << 20) << "more than one read of compressed bytes";
  Bytes out(data.size() + 1, 0xEE);
  Recorder rec;
  const ExtractResult r = extract_first_entry(archive.data(), archive.size(), out.data(), data.size(), &rec);
  EXPECT_EQ(r.status, kZipOk);
  EXPECT_EQ(r.produced, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(out.back(), 0xEE);
  EXPECT_GE(rec.fractions.size(), 8u);
  EXPECT_EQ(rec.fractions.back(), 1.0);
}

TEST(ZipKit, StoredEntriesPublishNoProgress) {
  const Bytes archive = fixture("stored.zip");
  Bytes out(fixture_data().size());
  Recorder rec;
  EXPECT_EQ(extract(archive, out, &rec).status, kZipOk);
  EXPECT_TRUE(rec.fractions.empty());
}

TEST(ZipKit, HostileArchivesAreRefusedWithinTheirBuffer) {
  const Bytes good = fixture("deflate.zip");
  const Bytes data = fixture_data();
  const size_t payload = 30 + 10;  // local header and name, no extra field (zip -X)
  struct Case {
    const char* what;
    Bytes archive;
    size_t capacity;
    uint32_t status;
  };
  std::vector<Case> cases;
  cases.push_back({"encrypted", fixture("encrypted.zip"), data.size(), kZipUnsupported});
  cases.push_back({"bzip2", fixture("bzip2.zip"), data.size(), kZipUnsupported});
  cases.push_back({"entry larger than the buffer", good, data.size() - 1, kZipEntryTooLarge});
  cases.push_back({"not an archive", bytes_of("this is no archive at all, only text"), data.size(), kZipNotArchive});
  cases.push_back({"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2), data.size(), kZipNotArchive});
  Bytes flipped = good;
  flipped[payload + 1000] ^= 0x55;  // inside the deflate stream
  cases.push_back({"corrupt deflate data", flipped, data.size(), kZipDataError});
  Bytes crc = good;
  crc[14] ^= 1;  // the CRC of the local header
  // The central directory's CRC is the one the reader checks.
  const size_t eocd = crc.size() - 22;
  const size_t cd = le32(crc, eocd + 16);
  crc[cd + 16] ^= 1;
  cases.push_back({"CRC mismatch", crc, data.size(), kZipDataError});
  Bytes smaller = good;
  // The central directory claims an uncompressed size one byte short: the
  // inflater yields a byte more than recorded.
  smaller[cd + 24] = static_cast<uint8_t>(smaller[cd + 24] - 1);
  cases.push_back({"size mismatch", smaller, data.size(), kZipDataError});
  // The central directory claims half the compressed bytes: the stream
  // ends before its end code.
  Bytes cut = good;
  const uint32_t comp = le32(cut, cd + 20);
  const uint32_t half = comp / 2;
  for (int i = 0; i < 4; ++i) cut[cd + 20 + i] = static_cast<uint8_t>(half >> (8 * i));
  cases.push_back({"compressed size cut short", cut, data.size(), kZipDataError});
  // More compressed bytes than the whole archive holds.
  Bytes beyond = good;
  beyond[cd + 23] = 0x7F;
  cases.push_back({"compressed size beyond the archive", beyond, data.size(), kZipDataError});
  // An empty archive: only the end record.
  const uint8_t eocd_only[22] = {0x50, 0x4B, 0x05, 0x06};
  cases.push_back({"no entry", Bytes(eocd_only, eocd_only + 22), data.size(), kZipNoEntry});

  for (const auto& c : cases) {
    Bytes out(c.capacity + 64, 0xEE);
    const ExtractResult r = extract_first_entry(c.archive.data(), c.archive.size(), out.data(), c.capacity, nullptr);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(c.capacity), out.end(), [](uint8_t b) {
      return b == 0xEE;
    })) << c.what;
  }
}

TEST(ZipKit, ADeflateBombCostsNoMoreThanTheBuffer) {
  // 64 MiB of zeros compress to a few dozen KiB; the entry claims a size far
  // above a buffer of 1 MiB, and a forged smaller size yields too many bytes.
  const Bytes zeros(64 << 20, 0);
  Bytes archive;
  ASSERT_EQ(create_archive(zeros.data(), zeros.size(), zeros.size(), archive, nullptr), kZipOk);
  Bytes out(1 << 20);
  EXPECT_EQ(extract(archive, out).status, kZipEntryTooLarge);
  Bytes forged = archive;
  const size_t eocd = forged.size() - 22;
  const size_t cd = le32(forged, eocd + 16);
  const uint8_t one_mib[4] = {0x00, 0x00, 0x10, 0x00};
  std::memcpy(&forged[cd + 24], one_mib, 4);
  const ExtractResult r = extract(forged, out);
  EXPECT_EQ(r.status, kZipDataError);
  EXPECT_LE(r.produced, out.size());
}

TEST(ZipKit, EveryCodeHasATextThatFitsItsBuffer) {
  char text[100];
  for (uint32_t code = 0; code <= kZipInternal + 1; ++code) {
    EXPECT_GT(ZipFormatMessage(code, text, sizeof text), 0u);
    EXPECT_LT(std::strlen(text), sizeof text);
  }
  char tiny[5];
  EXPECT_EQ(ZipFormatMessage(kZipNotSmaller, tiny, sizeof tiny), 4u);
  EXPECT_EQ(std::strlen(tiny), 4u);
  EXPECT_EQ(ZipFormatMessage(kZipOk, nullptr, 10), 0u);
}

}  // namespace

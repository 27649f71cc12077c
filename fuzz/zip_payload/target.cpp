// ZIP payloads of compressed blocks: arbitrary bytes as the stored archive of
// a block, inflated into a buffer of the block's length. The first two input
// bytes give that length (0 to 65535 bytes); bit 15 of them lets the abort
// check stop the inflation at its third look. The rest is the archive.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "datafile/qw_zip.h"
#include "datafile/zip_kit.h"

namespace {

class Observer : public datafile::zipkit::ZipObserver {
 public:
  explicit Observer(bool cancel) : cancel_(cancel) {}
  void progress(double fraction) override {
    if (!(fraction >= 0 && fraction <= 1)) std::abort();
  }
  bool cancelled() override { return cancel_ && ++looks_ >= 3; }

 private:
  bool cancel_;
  int looks_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 20) return -1;
  const unsigned word = data[0] | (data[1] << 8);
  const uint32_t capacity = word & 0x7FFF ? (word & 0x7FFF) * 2 : 0;
  const bool cancel = (word & 0x8000) != 0;
  const size_t n = size - 2;
  auto archive = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
  if (n != 0) std::memcpy(archive.get(), data + 2, n);
  auto out = std::make_unique<uint8_t[]>(capacity == 0 ? 1 : capacity);

  Observer observer(cancel);
  const auto r = datafile::zipkit::extract_first_entry(archive.get(), n, out.get(), capacity, &observer);
  if (r.produced > capacity) std::abort();
  char text[64];
  datafile::zipkit::ZipFormatMessage(r.status, text, sizeof text);
  if (!cancel) {
    bool aborted = false;
    datafile::qwzip::uncompress_block(archive.get(), n, out.get(), capacity, &aborted);
  }
  return 0;
}

/*
 * Bridges the archive layer to the data file library. compress_block and uncompress_block run the
 * zipkit calls with an observer that forwards progress into the shared fraction globals and polls
 * the abort flags. Every failure code is turned into text kept per thread for last_zip_message.
 * compress_buf_and_write_to_file compresses a block and writes the archive at the file's current
 * position.
 */
#include "datafile/qw_zip.h"

#include <atomic>

#include "datafile/zip_kit.h"

namespace datafile {

// Each global is aligned as std::atomic_ref requires, because the library only reaches these plain
// C objects through atomic_ref.
alignas(std::atomic_ref<double>::required_alignment) double LoadPartDone = 0.0;
alignas(std::atomic_ref<int>::required_alignment) int load_abort = 0;
void (*update_load_progress)(void) = nullptr;
alignas(std::atomic_ref<double>::required_alignment) double ZipPartDone = 0.0;
alignas(std::atomic_ref<int>::required_alignment) int save_abort = 0;
void (*update_zip_progress)(void) = nullptr;

namespace qwzip {

namespace {

using Hook = void (*)(void);

// thread_local, so a failure in one thread never overwrites the message another thread is about to
// read.
thread_local char g_message[100] = "";

void note_failure(uint32_t code) { zipkit::ZipFormatMessage(code, g_message, sizeof g_message); }

// The hook is loaded once, so the null test and the call see the same pointer even if a host swaps
// it meanwhile. With only_with_hook and no hook, the fraction is not stored either.
void publish(double& target, Hook& hook_ref, double fraction, bool only_with_hook) {
  const Hook hook = std::atomic_ref<Hook>(hook_ref).load();
  if (only_with_hook && hook == nullptr) return;
  std::atomic_ref<double>(target).store(fraction);
  if (hook != nullptr) hook();
}

class SaveObserver final : public zipkit::ZipObserver {
 public:
  void progress(double fraction) override { publish_zip_progress(fraction, false); }
  bool cancelled() override { return save_aborted(); }
};

class LoadObserver final : public zipkit::ZipObserver {
 public:
  void progress(double fraction) override { publish_load_progress(fraction, false); }
  bool cancelled() override { return load_aborted(); }
};

}  // namespace

bool save_aborted() { return std::atomic_ref<int>(save_abort).load() != 0; }
bool load_aborted() { return std::atomic_ref<int>(load_abort).load() != 0; }

void publish_zip_progress(double fraction, bool only_with_hook) {
  publish(ZipPartDone, update_zip_progress, fraction, only_with_hook);
}

void publish_load_progress(double fraction, bool only_with_hook) {
  publish(LoadPartDone, update_load_progress, fraction, only_with_hook);
}

uint32_t compress_block(const void* buffer, uint32_t block_length, std::vector<uint8_t>& archive) {
  SaveObserver observer;
  const uint32_t r = zipkit::create_archive(buffer, block_length, block_length, archive, &observer);
  if (r != zipkit::kZipOk) note_failure(r);
  return r;
}

uint32_t uncompress_block(const uint8_t* stored, uint64_t stored_length, void* buffer, uint32_t capacity,
                          bool* aborted) {
  LoadObserver observer;
  const zipkit::ExtractResult r = zipkit::extract_first_entry(stored, stored_length, buffer, capacity, &observer);
  // *aborted is set whatever the status, so a caller can tell a cancelled inflation from another
  // failure.
  if (aborted != nullptr) *aborted = r.cancelled;
  if (r.status != zipkit::kZipOk) note_failure(r.status);
  return r.status;
}

const char* last_zip_message() { return g_message; }

}  // namespace qwzip

uint32_t compress_buf_and_write_to_file(_file_class* fileptr, void* buffer, uint32_t block_length) {
  std::vector<uint8_t> archive;
  const uint32_t r = qwzip::compress_block(buffer, block_length, archive);
  if (r != zipkit::kZipOk) return r;
  const int64_t size = static_cast<int64_t>(archive.size());
  // A short write counts as a failure like an error does. The message is recorded here because
  // compress_block only notes failures of the compression itself.
  if (write_file(fileptr, archive.data(), size) != size) {
    qwzip::note_failure(zipkit::kZipWriteFailed);
    return zipkit::kZipWriteFailed;
  }
  return zipkit::kZipOk;
}

}  // namespace datafile

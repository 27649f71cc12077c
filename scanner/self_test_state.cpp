/*
 * Defines the one set of self-test globals, plus the work-buffer and message helpers that keep
 * them consistent. The buffer grows but never shrinks while held, and `g_string_buf_size` records
 * what it holds. `reset_test_state` puts every global and both hooks back to their load values and
 * frees the buffer.
 */
#include "scanner/self_test_state.h"

#include <cstdlib>
#include <cstring>

#include "platform/fault/fault.h"

namespace mrz {

int16_t standalone = 0;
int16_t break_on_error = 0;
int16_t test_exit = 0;
char message[kTestMessageSize] = {};
uint16_t reg_count = 0;
uint16_t pat_count = 0;
uint16_t curve_count = 0;
uint32_t adr_count = 0;
int16_t was_err = 0;
int16_t bank_count = 0;
uint32_t mem_random_state = 0;
int test_count = 0;
uint16_t no_of_parts = 0;
char* string_buf = nullptr;
char config_path[kConfigPathSize] = {};
int test_status = 0;

void (*test_process_events)() = nullptr;
void (*test_show_message)() = nullptr;

namespace {
// Lets `hold_test_buffer` decide on reuse without reallocating; 0 whenever `string_buf` is null.
std::size_t g_string_buf_size = 0;  // bytes held at string_buf
}

char* hold_test_buffer(std::size_t bytes) {
  // Reuse rule: with 4096 bytes held, a request for 1024 returns the same buffer, while a request
  // for 8192 frees it and allocates anew.
  if (string_buf != nullptr && g_string_buf_size >= bytes) return string_buf;
  release_test_buffer();
  // The old buffer is already released here, so an injected failure leaves `string_buf` null and
  // the size 0, the same as a failed malloc.
  if (platform::fault::fails(platform::fault::Point::kSelfTestBuffer)) return nullptr;
  string_buf = static_cast<char*>(std::malloc(bytes));
  if (string_buf != nullptr) g_string_buf_size = bytes;
  return string_buf;
}

void release_test_buffer() {
  std::free(string_buf);
  string_buf = nullptr;
  g_string_buf_size = 0;
}

void set_test_message(const char* text) {
  std::size_t n = text != nullptr ? std::strlen(text) : 0;
  // Cut to fit: a 200-character text in a library build (size 180) copies 179 bytes and puts the
  // terminator at index 179.
  if (n >= kTestMessageSize) n = kTestMessageSize - 1;
  // A null text gives n 0, so it is never read and `message` becomes empty.
  if (n != 0) std::memcpy(message, text, n);
  message[n] = '\0';
}

void reset_test_state() {
  standalone = break_on_error = test_exit = 0;
  std::memset(message, 0, sizeof message);
  reg_count = pat_count = curve_count = 0;
  adr_count = 0;
  was_err = bank_count = 0;
  mem_random_state = 0;
  test_count = 0;
  no_of_parts = 0;
  // Frees the buffer rather than just nulling the pointer, so a reset between tests does not leak
  // it.
  release_test_buffer();
  std::memset(config_path, 0, sizeof config_path);
  test_status = 0;
  test_process_events = nullptr;
  test_show_message = nullptr;
}

}  // namespace mrz

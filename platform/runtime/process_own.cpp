#include "platform/runtime/process_own.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The page of records, made at the first use and never given back.
struct OwnPage {
  unsigned char* records = nullptr;
  std::size_t size = 0;
  bool wiped_by_kernel = false;
  std::atomic<std::size_t> taken{0};
  // Where the kernel does not wipe the page: the process that last used it.
  pid_t pid = 0;
};

// The records of a process that could not map a page of its own: never
// wiped by the kernel.
alignas(64) unsigned char g_spare[1024];

OwnPage& page();

void zero_in_child() {
  OwnPage& p = page();
  std::memset(p.records, 0, p.size);
  p.pid = ::getpid();
}

OwnPage& page() {
  static OwnPage* const made = [] {
    auto* p = new OwnPage;
    const long page_size = sysconf(_SC_PAGESIZE);
    p->size = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    void* at = mmap(nullptr, p->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
      at = g_spare;
      p->size = sizeof g_spare;
    } else {
      // An advice the kernel does not know is refused with EINVAL; an
      // emulator that answers every advice with success follows none.
      p->wiped_by_kernel =
          madvise(at, p->size, MADV_WIPEONFORK) == 0 && madvise(at, p->size, -1) != 0 && errno == EINVAL;
    }
    p->records = static_cast<unsigned char*>(at);
    if (!p->wiped_by_kernel) {
      p->pid = ::getpid();
      pthread_atfork(nullptr, nullptr, &zero_in_child);
    }
    return p;
  }();
  return *made;
}

}  // namespace

namespace detail {

unsigned char* own_records() { return page().records; }

std::size_t take_own_record(std::size_t size, std::size_t align) {
  OwnPage& p = page();
  std::size_t at = p.taken.load();
  std::size_t start = 0;
  do {
    start = (at + align - 1) / align * align;
  } while (!p.taken.compare_exchange_weak(at, start + size));
  if (start + size > p.size) {
    std::fprintf(stderr, "process records: no room for %zu bytes more\n", size);
    std::abort();
  }
  return start;
}

}  // namespace detail

void own_records_check() {
  OwnPage& p = page();
  if (p.wiped_by_kernel) return;
  const pid_t now = ::getpid();
  if (now == p.pid) return;
  std::memset(p.records, 0, p.size);
  p.pid = now;
}

bool own_records_wiped_by_kernel() { return page().wiped_by_kernel; }

}  // namespace platform

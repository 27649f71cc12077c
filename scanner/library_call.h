// The calls of the library's interface, as the end of the program meets
// them.
//
// The library is not thread-safe: its calls must not overlap. The end of
// the program is one of them: the release of every card at exit (the
// shared library's detach) frees the curve buffers and closes devices that a
// call of another thread may still be using. So every exported function
// (and every global the test program calls) runs inside a LibraryCall, and
// the end waits for the calls of other threads to leave before it releases
// anything, and lets none begin afterwards.
#pragma once

namespace mrz {

// One call, from its first statement to its return. Nested calls (the
// library calls its own exported functions) count once. A call that begins
// after the end of the program has begun waits until the process has ended.
class LibraryCall {
 public:
  LibraryCall();
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

// The end of the program, called inside its own LibraryCall: from now on no
// call of another thread begins, and the calls that other threads are inside
// are waited for, at most `seconds` of real time. True when none is left
// inside: the end is then the only call, and may release everything.
bool end_other_calls(double seconds);

// For tests: lets the calls that wait for the end of the program go on, as if
// it had not begun.
void reopen_calls_after_end();

}  // namespace mrz

// What the test's FUSE servers share: a temporary folder with the mount
// point in it, the mount, and a thread of the test answering the requests.
//
// Where the process may (root, and still one thread), it mounts in a mount
// namespace of its own, so that the mount ends with the process whatever
// happens; otherwise it asks fusermount3 to unmount when the server goes
// away. Stopping unmounts (lazily) in every case.
#pragma once

#include <string>
#include <thread>

struct fuse;
struct fuse_config;
struct fuse_conn_info;
struct fuse_operations;

namespace kittest {

class FuseServing {
 public:
  FuseServing() = default;
  // Stops serving, unmounts and removes the folder, whatever was reached.
  ~FuseServing();
  FuseServing(const FuseServing&) = delete;
  FuseServing& operator=(const FuseServing&) = delete;

  // Checks /dev/fuse, then makes the folder from `pattern` (as mkdtemp) and
  // the empty mount point `mount_name` in it. false, with the reason in
  // *why, where that fails.
  bool prepare(const char* pattern, const char* mount_name, std::string* why);
  // Mounts a file system of `operations` at the mount point, private_data
  // the server's own record, and starts answering its requests. false, with
  // the reason in *why (and the folder removed), where that fails.
  bool start(const char* program, const fuse_operations& operations, void* private_data, std::string* why);
  // Stops answering, between two requests, so that no request taken stays
  // unanswered (a caller would wait for it in the kernel for ever). The
  // file system stays mounted until destruction.
  void stop();

  const std::string& base() const { return base_; }
  const std::string& mountpoint() const { return mountpoint_; }

  // The operations' init: nothing cached, so that every access, and a file
  // that left, is seen at once, and every read and write reaches the server
  // with its own size. Returns the server's record.
  static void* init(fuse_conn_info*, fuse_config* config);

 private:
  void serve();

  std::string base_;
  std::string mountpoint_;
  bool isolated_ = false;
  struct fuse* fuse_ = nullptr;
  int wake_ = -1;
  std::thread loop_;
};

}  // namespace kittest

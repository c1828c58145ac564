// handles: scoped owners for the C handles the app library holds (file descriptors, GLib
// errors), so every path closes them exactly once.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return error(errno);
//   ::read(fd.get(), buf, n);                        // closed when fd goes away
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace orvanta {

// UniqueFd owns one file descriptor (-1 for none).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // release gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // reset closes the held descriptor and takes another.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // close closes now and reports close's result (a write's last error may surface here).
  int close() noexcept { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// CPtr owns a pointer freed by a C function.
template <class T, void (*Free)(T*)>
struct CFree {
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};
template <class T, void (*Free)(T*)>
using CPtr = std::unique_ptr<T, CFree<T, Free>>;

}  // namespace orvanta

#pragma once
// A file mapped shared and writable, as a database or a virtual machine
// keeps its files: stores into it reach the file without a write(2).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>

namespace oxlet::test {

class SharedMapping {
 public:
  // The first `size` bytes of the file at `path`; bytes() is null when it
  // cannot be mapped.
  SharedMapping(const std::filesystem::path& path, std::size_t size) : size_(size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped != MAP_FAILED) bytes_ = static_cast<char*>(mapped);
  }
  ~SharedMapping() {
    if (bytes_) ::munmap(bytes_, size_);
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  char* bytes() const { return bytes_; }

 private:
  std::size_t size_;
  char* bytes_ = nullptr;
};

}  // namespace oxlet::test

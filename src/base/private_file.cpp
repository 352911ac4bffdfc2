/*
 * Replaces a file by writing a temporary sibling, flushing it and renaming it over the target. The
 * temporary sits in the same directory because a rename cannot cross file systems. A failure
 * between its creation and the rename removes it, and the name parser recognises one that a crash
 * left behind.
 */
#include "base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/os_error.hpp"

namespace oxlet {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write leaves the rest for the next round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string_view> private_file_temporary_of(std::string_view name) {
  // mkostemp's six characters are letters and digits.
  constexpr std::size_t kRandom = 6;
  if (name.size() < 2 + 1 + kRandom || name.front() != '.') return std::nullopt;
  const std::string_view random = name.substr(name.size() - kRandom);
  for (char c : random) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (name[name.size() - kRandom - 1] != '.') return std::nullopt;
  // ".a.Ab12Cd" is the shortest match with 9 characters, so this takes 9 - 6 - 2 = 1 of them from
  // index 1: "a".
  return name.substr(1, name.size() - kRandom - 2);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes) {
  std::string tmp = path.parent_path() / ("." + path.filename().string() + ".XXXXXX");
  // mkostemp creates the file with mode 0600 and O_EXCL.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));

  // The errno value comes in as an argument, so it is read before close and unlink can overwrite
  // it.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };
  // Exactly 0600 whatever the umask; this only ever narrows.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  // Not through fail(): the descriptor must not be closed a second time, whatever close returned.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  // Make the rename itself durable; a failure here changes nothing already done.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace oxlet

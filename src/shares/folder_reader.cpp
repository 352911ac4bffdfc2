/*
 * Turns a directory stream into checked entries in two stages. The first takes a name from the
 * stream, charges the budget and drops what must not be shown; the second finds out what the name
 * stands for and opens it where the options ask. One call can run both stages until an entry
 * survives, or a caller can run them apart and look at the names later.
 */
#include "shares/folder_reader.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/open_beneath.hpp"
#include "base/utf8.hpp"
#include "shares/folder.hpp"
#include "shares/relative_path.hpp"

namespace oxlet {

namespace fs = std::filesystem;

FolderReader::FolderReader(const ItemRoot* root, int folder, fs::path path, std::string relative,
                           FolderReadOptions options)
    : root_(root),
      folder_(folder),
      path_(std::move(path)),
      relative_(std::move(relative)),
      options_(options) {
  // fdopendir takes the descriptor over; the original stays for the lookups.
  UniqueFd listed(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!listed) return;
  stream_.reset(::fdopendir(listed.get()));
  // The copy is given up only once the stream owns it; if fdopendir failed, `listed` closes it on
  // return.
  if (stream_) listed.release();
}

std::optional<FolderReader::Read> FolderReader::read(std::uint64_t& budget) {
  if (!stream_ || stopped_) return std::nullopt;
  while (const dirent* ent = ::readdir(stream_.get())) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Checked only when a further name turns up: with a budget of 2, a folder of two names ends
    // normally, while a third name sets stopped_. That name is already consumed, so the reader
    // stays stopped even if the budget grows.
    if (budget == 0) {
      stopped_ = true;
      return std::nullopt;
    }
    --budget;
    if (is_hidden_entry(path_ / name)) continue;
    if (!options_.files_with_any_name && !is_valid_utf8(name)) continue;
    return Read{std::string(name), ent->d_type};
  }
  return std::nullopt;
}

std::optional<FolderEntry> FolderReader::next(std::uint64_t& budget) {
  while (std::optional<Read> r = read(budget)) {
    // Only a link is taken at the folder's word; anything else is looked at.
    std::optional<FolderEntry> entry =
        look_as(r->name, r->type == DT_LNK ? Kind::link : Kind::unknown);
    if (entry) return entry;
  }
  return std::nullopt;
}

std::optional<FolderName> FolderReader::next_name(std::uint64_t& budget) {
  std::optional<Read> r = read(budget);
  if (!r) return std::nullopt;
  bool is_link = r->type == DT_LNK;
  // Some file systems report no type, so the entry itself is asked. A failed query counts as no
  // link; a later look then finds out whether the entry still exists.
  if (r->type == DT_UNKNOWN) {
    struct stat st {};
    is_link =
        ::fstatat(folder_, r->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }
  return FolderName{std::move(r->name), is_link};
}

std::optional<FolderEntry> FolderReader::look(const FolderName& read) const {
  return look_as(read.name, read.is_link ? Kind::link : Kind::not_link);
}

std::optional<FolderEntry> FolderReader::look_as(const std::string& name, Kind kind) const {
  FolderEntry entry;
  entry.name = name;
  entry.relative = join_relative(relative_, name);
  bool is_link = kind == Kind::link;
  if (!is_link) {
    if (::fstatat(folder_, name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;  // gone meanwhile
    }
    // From next() the kind is unknown, so a link found here is still followed; only a name already
    // reported as no link is refused.
    if (S_ISLNK(entry.status.st_mode)) {
      if (kind == Kind::not_link) return std::nullopt;  // swapped for a link since it was read
      is_link = true;
    }
  }
  if (is_link) {
    // A link may lead only to what the share itself would serve.
    std::optional<OpenedEntry> target = root_ ? root_->resolve(entry.relative) : std::nullopt;
    if (!target) return std::nullopt;
    entry.is_link = true;
    entry.status = target->status;
    entry.path = std::move(target->path);
    entry.fd = std::move(target->fd);
    entry.readable = target->readable;
  } else {
    entry.path = path_ / name;
  }

  const bool is_folder = S_ISDIR(entry.status.st_mode);
  // Checked here because the name alone does not tell a folder from a file. A badly encoded link
  // is dropped when it leads to a folder, but kept for a file if the options let such names
  // through.
  if (is_folder && !is_valid_utf8(name)) return std::nullopt;
  const bool to_open =
      is_folder ? options_.open_folders : S_ISREG(entry.status.st_mode) && options_.open_files;
  if (to_open && !entry.is_link) {
    auto opened =
        open_beneath(folder_, name.c_str(), kStrangerReadFlags | (is_folder ? O_DIRECTORY : 0));
    if (opened) {
      entry.fd = std::move(*opened);
    } else if (opened.error() == ELOOP) {
      return std::nullopt;  // swapped for a link since it was looked at: not followed
    } else {
      entry.readable = false;
    }
  }
  return entry;
}

}  // namespace oxlet

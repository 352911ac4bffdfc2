#pragma once
// Reading one folder of a shared item. The listing, the size walk and the
// archive scan all read folders through this reader, so what counts as an
// entry is decided here once:
// - "." and ".." are not entries; every other name read takes one from the
//   caller's budget, hidden or not, and a name read with the budget at 0
//   stops the reading (stopped()).
// - A hidden entry (is_hidden_entry) is never yielded, nor one whose name is
//   not valid UTF-8, unless the options let such files through; a folder
//   with such a name never comes through.
// - A symbolic link leads only where ItemRoot::resolve takes it (inside the
//   item, nothing hidden on the way): its entry is what it leads to, opened
//   as resolve opens it. Without a root, links are left out.
// - Everything else is looked at relative to the folder's descriptor without
//   following a link. Where names are read first and looked at later
//   (next_name, then look), one that has become a link in between is left
//   out, never followed.
// - An entry opened below the folder is opened for reading, non-blocking (a
//   named pipe never waits) and with no link followed. One that is a link by
//   then is left out; one that cannot be opened is still yielded, marked
//   unreadable and without a descriptor, so that it can be measured while
//   reading it fails as it would have by name.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "shares/item_root.hpp"

namespace oxlet {

// Where one reader of folders differs from another on purpose.
struct FolderReadOptions {
  // Files (and links to files) whose names are not valid UTF-8 come through
  // too.
  bool files_with_any_name = false;
  // Subfolders that are not links are opened below the folder as they are
  // looked at, for a reader that reads them at once.
  bool open_folders = false;
  // Regular files that are not links are opened below the folder as they
  // are looked at, to tell whether they can be read.
  bool open_files = false;
};

// A name as read from the folder, before it is looked at.
struct FolderName {
  std::string name;
  bool is_link = false;  // what the folder said when it was read
};

// An entry looked at.
struct FolderEntry {
  std::string name;
  std::string relative;        // the folder's relative path joined with `name`
  std::filesystem::path path;  // canonical; for a link, where it leads
  struct stat status {};       // for a link, of what it leads to
  bool is_link = false;
  UniqueFd fd;           // a link's target, or what the options open; otherwise none
  bool readable = true;  // false when opening it for reading failed
};

class FolderReader {
 public:
  // Reads `folder` (a descriptor open for reading, at the canonical `path`,
  // `relative` below `root`), which must stay open while the reader is used;
  // the reader reads through a copy of it. `root` may be null: links are
  // then left out. When the folder cannot be read it has no entries.
  FolderReader(const ItemRoot* root, int folder, std::filesystem::path path, std::string relative,
               FolderReadOptions options);

  // The next entry, read and looked at; none at the end of the folder or
  // when a name is read with `budget` at 0.
  std::optional<FolderEntry> next(std::uint64_t& budget);

  // Reading and looking apart, for a reader that puts the names in an order
  // of its own first: the next name the rules let through, and what it is.
  std::optional<FolderName> next_name(std::uint64_t& budget);
  std::optional<FolderEntry> look(const FolderName& read) const;

  // Whether the reading stopped for want of budget, entries left unread.
  bool stopped() const { return stopped_; }

 private:
  enum class Kind { link, not_link, unknown };
  struct Read {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };

  std::optional<Read> read(std::uint64_t& budget);
  std::optional<FolderEntry> look_as(const std::string& name, Kind kind) const;

  const ItemRoot* root_;
  int folder_;
  std::filesystem::path path_;
  std::string relative_;
  FolderReadOptions options_;
  std::unique_ptr<DIR, int (*)(DIR*)> stream_{nullptr, ::closedir};
  bool stopped_ = false;
};

}  // namespace oxlet

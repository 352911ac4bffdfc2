#pragma once
// The order in which folders and files are shown, in the window's list and
// on the web pages alike: folders first, then by name in lower case, byte by
// byte (the shorter first on a common prefix); equal keys keep their order.

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8_lower.hpp"

namespace oxlet {

// Sorts `entries` into display order; `is_folder(entry)` and `name(entry)`
// say what the order needs of an entry. Each name is lowered once.
template <class Entry, class IsFolder, class Name>
void sort_for_display(std::vector<Entry>& entries, IsFolder is_folder, Name name) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.emplace_back(utf8_lower(name(entries[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool fa = is_folder(entries[a.second]), fb = is_folder(entries[b.second]);
    if (fa != fb) return fa;
    return a.first < b.first;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);
}

}  // namespace oxlet

#pragma once
// The way from the root to the temporary folder (TMPDIR), walked one entry at a time on what was
// opened, so that what is checked is what is used. Written over any file system: the real one is
// in private_folder.cpp, and tests lay out owners and links no test user could make.

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app {

// One entry met on the way (a folder, or a link followed), as it was opened.
struct EntryOnWay {
  unsigned mode = 0;   // st_mode: type and access bits
  unsigned owner = 0;  // st_uid
};

// Whether an entry on the way keeps what is in it (or where it leads) from everyone but root and
// the user: it must belong to one of them (an owner may rename entries even in a sticky folder, and
// a link's owner may replace it), and a folder that others can write to must be sticky. Empty when
// it does; otherwise why not ("belongs to someone else", "is shared and not sticky").
inline std::string_view fault_on_way(const EntryOnWay& entry, unsigned user_id) {
  if (entry.owner != user_id && entry.owner != 0) return "belongs to someone else";
  if (S_ISDIR(entry.mode) && (entry.mode & (S_IWGRP | S_IWOTH)) != 0 && (entry.mode & S_ISVTX) == 0) {
    return "is shared and not sticky";
  }
  return {};
}

// The temporary folder reached: its path with every link resolved, and the folder as opened.
template <class Handle>
struct TemporaryWay {
  std::string path;
  Handle folder;
};

// Walks `temporary` from the root (a relative one from the current folder), following links as
// the system would, and checks every folder passed through and every link followed with
// fault_on_way. The first fault refuses the walk there, naming the entry at fault:
//   "the temporary folder <resolved path> is shared and not sticky; set TMPDIR to a folder of your own"
//   "the folder <path> on the way to the temporary folder <temporary> belongs to someone else; ..."
//   "the link <path> on the way to the temporary folder <temporary> belongs to someone else; ..."
// An entry that cannot be opened or read fails with cannot_reach(the file system's error).
//
// Fs offers, with Handle movable and each failure's text the system's message for it:
//   Result<std::pair<Handle, EntryOnWay>> open_root();
//   Result<std::pair<Handle, EntryOnWay>> open(const Handle& folder, const std::string& name);  // no link followed
//   Result<std::string> read_link(const Handle& link);
//   Result<std::string> current_folder();
template <class Fs, class CannotReach>
auto walk_to_temporary(Fs& fs, const std::string& temporary, unsigned user_id, CannotReach cannot_reach)
    -> Result<TemporaryWay<typename Fs::Handle>> {
  using Handle = typename Fs::Handle;
  constexpr int max_links = 40;  // as the system allows in one path

  std::deque<std::string> rest;
  const auto push_front_parts = [&rest](std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t begin = 0; begin < path.size();) {
      auto end = path.find('/', begin);
      if (end == std::string_view::npos) end = path.size();
      if (end > begin && path.substr(begin, end - begin) != ".") parts.emplace_back(path.substr(begin, end - begin));
      begin = end + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  };
  push_front_parts(temporary);
  if (temporary.empty() || temporary.front() != '/') {
    auto here = fs.current_folder();
    if (!here) return fail(cannot_reach(here.error()));
    push_front_parts(*here);
  }

  const auto refuse = [&](std::string_view what, const std::string& path, std::string_view why) {
    const std::string tail = std::string(why) + "; set TMPDIR to a folder of your own";
    if (what == "temporary") return fail("the temporary folder " + path + " " + tail);
    return fail("the " + std::string(what) + " " + path + " on the way to the temporary folder " + temporary + " " +
                tail);
  };

  struct Folder {
    std::string path;
    Handle handle;
  };
  std::vector<Folder> folders;  // the root first; ".." goes back to a folder already checked
  auto root = fs.open_root();
  if (!root) return fail(cannot_reach(root.error()));
  if (auto why = fault_on_way(root->second, user_id); !why.empty()) {
    return refuse(rest.empty() ? "temporary" : "folder", "/", why);
  }
  folders.push_back({"/", std::move(root->first)});

  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const std::string path = (folders.back().path == "/" ? "" : folders.back().path) + "/" + name;
    auto entry = fs.open(folders.back().handle, name);
    if (!entry) return fail(cannot_reach(entry.error()));
    const EntryOnWay& seen = entry->second;
    if (S_ISLNK(seen.mode)) {
      if (auto why = fault_on_way(seen, user_id); !why.empty()) return refuse("link", path, why);
      if (++links > max_links) return fail(cannot_reach(Error(std::generic_category().message(ELOOP))));
      auto target = fs.read_link(entry->first);
      if (!target) return fail(cannot_reach(target.error()));
      push_front_parts(*target);
      if (!target->empty() && target->front() == '/') folders.erase(folders.begin() + 1, folders.end());
      continue;
    }
    if (!S_ISDIR(seen.mode)) return fail(cannot_reach(Error(std::generic_category().message(ENOTDIR))));
    if (auto why = fault_on_way(seen, user_id); !why.empty()) {
      return refuse(rest.empty() ? "temporary" : "folder", path, why);
    }
    folders.push_back({path, std::move(entry->first)});
  }
  return TemporaryWay<Handle>{std::move(folders.back().path), std::move(folders.back().handle)};
}

}  // namespace pv::viewer_app

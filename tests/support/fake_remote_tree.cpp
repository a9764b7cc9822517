// The stand-in server's file tree: confinement, file operations, listings, diff snapshots.
#include "fake_remote_tree.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <blake3.h>
#include <fmt/format.h>

namespace zelkon::fake_remote {
namespace fs = std::filesystem;

namespace {

// Snapshots kept for diffs; a client further behind gets the whole tree again.
constexpr std::size_t kMaxSnapshots = 256;

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::int64_t to_ms(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

TreeError os_error(int status, std::string_view what, const std::string& remote, int err) {
  return TreeError{status, fmt::format("{} {}: {}", what, remote, std::strerror(err))};
}

bool is_temp_name(const fs::path& p) { return p.filename().string().starts_with(kTempPrefix); }

std::string remote_join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hex(out.data(), out.size());
}

std::string content_type_for_name(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"txt", "text/plain"},        {"md", "text/markdown"},    {"html", "text/html"},
      {"json", "application/json"}, {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"pdf", "application/pdf"}, {"csv", "text/csv"}};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

RemoteTree::RemoteTree(fs::path root, std::string salt) : salt_(std::move(salt)) {
  std::error_code ec;
  fs::create_directories(root, ec);
  root_ = fs::weakly_canonical(root, ec);
  if (ec) root_ = root;
}

RemoteTree::~RemoteTree() {
  if (name_watch_ >= 0) ::close(name_watch_);
}

TreeResult<ResolvedPath> RemoteTree::resolve(std::string_view remote_path) const {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= remote_path.size()) {
    auto end = remote_path.find('/', start);
    if (end == std::string_view::npos) end = remote_path.size();
    std::string_view part = remote_path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      return std::unexpected(TreeError{400, fmt::format("path escapes the root: {}", remote_path)});
    }
    if (part.find('\0') != std::string_view::npos) {
      return std::unexpected(TreeError{400, "path holds a NUL byte"});
    }
    parts.emplace_back(part);
  }
  ResolvedPath out{"", root_};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out.remote += "/" + parts[i];
    out.local /= parts[i];
    if (i + 1 == parts.size()) break;
    // Every component before the last must be a real directory: a link there could lead
    // the operation out of the root.
    struct stat st {};
    if (::lstat(out.local.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(
          TreeError{403, fmt::format("path passes through a symbolic link: {}", out.remote)});
    }
  }
  if (out.remote.empty()) out.remote = "/";
  return out;
}

EntryInfo RemoteTree::stat(const ResolvedPath& path) const {
  struct stat st {};
  if (::lstat(path.local.c_str(), &st) != 0) return EntryInfo{};
  return info_of(path.local, st);
}

EntryInfo RemoteTree::info_of(const fs::path& local, const struct stat& st) {
  EntryInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modified_ms = to_ms(st.st_mtim);
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::kSymlink;
    std::error_code ec;
    info.target = fs::read_symlink(local, ec).string();
  } else {
    info.kind = EntryKind::kOther;
  }
  return info;
}

namespace {

// The rest of the open file `fd`; the error number when a read fails.
std::expected<std::string, int> read_rest(int fd) {
  std::string out;
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

TreeResult<std::string> RemoteTree::read_file(const ResolvedPath& path) const {
  int fd = ::open(path.local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(
        os_error(errno == ENOENT ? 404 : 409, "cannot read", path.remote, errno));
  auto out = read_rest(fd);
  ::close(fd);
  if (!out) return std::unexpected(os_error(500, "cannot read", path.remote, out.error()));
  return std::move(*out);
}

namespace {

TreeResult<void> make_parents(const ResolvedPath& path) {
  std::error_code ec;
  fs::create_directories(path.local.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        TreeError{409, fmt::format("cannot create parent of {}: {}", path.remote, ec.message())});
  }
  return {};
}

}  // namespace

TreeResult<void> RemoteTree::write_file(const ResolvedPath& path, std::string_view bytes,
                                        std::optional<std::string> content_type) {
  auto staged = stage_file(path, bytes);
  if (!staged) return std::unexpected(staged.error());
  return place_file(path, std::move(*staged), std::move(content_type));
}

RemoteTree::StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp(std::move(other.temp)), hash(std::move(other.hash)), st(other.st), stated(other.stated) {
  other.temp.clear();
}

RemoteTree::StagedFile::~StagedFile() {
  if (!temp.empty()) ::unlink(temp.c_str());
}

TreeResult<RemoteTree::StagedFile> RemoteTree::stage_file(const ResolvedPath& path,
                                                          std::string_view bytes) const {
  if (path.remote == "/") return std::unexpected(TreeError{409, "cannot write the root"});
  // Beside the file when its folder exists, so that the rename stays within one folder; in the
  // root otherwise (the folders are made when it is placed).
  std::error_code ec;
  const fs::path parent = path.local.parent_path();
  const fs::path folder = fs::is_directory(parent, ec) ? parent : root_;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  StagedFile staged;
  fs::path temp = folder / fmt::format("{}{:016x}", kTempPrefix, rng());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(500, "cannot create", path.remote, errno));
  staged.temp = std::move(temp);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(500, "cannot write", path.remote, err));
    }
    done += static_cast<std::size_t>(n);
  }
  staged.stated = ::fstat(fd, &staged.st) == 0;
  ::close(fd);
  // A real server records the digest of what it stores; hashing the file again at the next
  // diff would charge a sync pass a whole extra read of every large upload.
  if (staged.stated) staged.hash = blake3_hex(bytes);
  return staged;
}

TreeResult<void> RemoteTree::place_file(const ResolvedPath& path, StagedFile staged,
                                        std::optional<std::string> content_type) {
  if (stat(path).kind == EntryKind::kDirectory) {
    return std::unexpected(TreeError{409, fmt::format("is a directory: {}", path.remote)});
  }
  if (auto made = make_parents(path); !made) return made;
  if (::rename(staged.temp.c_str(), path.local.c_str()) != 0) {
    return std::unexpected(os_error(409, "cannot replace", path.remote, errno));
  }
  staged.temp.clear();
  if (staged.stated) keep_hash(path.remote, staged.st, std::move(staged.hash));
  if (content_type) {
    content_types_[path.remote] = *content_type;
  } else {
    content_types_.erase(path.remote);
  }
  mark_changed();
  return {};
}

TreeResult<void> RemoteTree::make_symlink(const ResolvedPath& path, const std::string& target) {
  if (path.remote == "/") return std::unexpected(TreeError{409, "cannot replace the root"});
  EntryInfo info = stat(path);
  if (info.kind == EntryKind::kDirectory) {
    return std::unexpected(TreeError{409, fmt::format("is a directory: {}", path.remote)});
  }
  if (auto made = make_parents(path); !made) return made;
  if (info.kind != EntryKind::kMissing) ::unlink(path.local.c_str());
  if (::symlink(target.c_str(), path.local.c_str()) != 0) {
    return std::unexpected(os_error(409, "cannot create link", path.remote, errno));
  }
  content_types_.erase(path.remote);
  mark_changed();
  return {};
}

TreeResult<void> RemoteTree::move(const ResolvedPath& from, const ResolvedPath& to) {
  if (from.remote == "/" || to.remote == "/") {
    return std::unexpected(TreeError{409, "cannot move the root"});
  }
  if (stat(from).kind == EntryKind::kMissing) {
    return std::unexpected(TreeError{404, fmt::format("not found: {}", from.remote)});
  }
  if (to.remote.starts_with(from.remote + "/")) {
    return std::unexpected(TreeError{409, "cannot move a directory into itself"});
  }
  if (stat(to).kind == EntryKind::kDirectory && from.remote != to.remote) {
    return std::unexpected(TreeError{409, fmt::format("is a directory: {}", to.remote)});
  }
  if (auto made = make_parents(to); !made) return made;
  if (::rename(from.local.c_str(), to.local.c_str()) != 0) {
    return std::unexpected(os_error(409, "cannot move", from.remote, errno));
  }
  if (auto it = content_types_.find(from.remote); it != content_types_.end()) {
    content_types_[to.remote] = it->second;
    content_types_.erase(from.remote);
  }
  mark_changed();
  return {};
}

TreeResult<void> RemoteTree::remove(const ResolvedPath& path) {
  if (path.remote == "/") return std::unexpected(TreeError{409, "cannot delete the root"});
  EntryInfo info = stat(path);
  if (info.kind == EntryKind::kMissing) {
    return std::unexpected(TreeError{404, fmt::format("not found: {}", path.remote)});
  }
  std::error_code ec;
  if (info.kind == EntryKind::kDirectory) {
    fs::remove_all(path.local, ec);  // does not follow links inside
  } else {
    fs::remove(path.local, ec);
  }
  if (ec) {
    return std::unexpected(
        TreeError{500, fmt::format("cannot delete {}: {}", path.remote, ec.message())});
  }
  content_types_.erase(path.remote);
  mark_changed();
  return {};
}

TreeResult<void> RemoteTree::copy(const ResolvedPath& from, const ResolvedPath& to) {
  EntryInfo info = stat(from);
  if (info.kind == EntryKind::kMissing) {
    return std::unexpected(TreeError{404, fmt::format("not found: {}", from.remote)});
  }
  if (to.remote == from.remote || to.remote.starts_with(from.remote + "/")) {
    return std::unexpected(TreeError{409, "cannot copy onto itself"});
  }
  if (auto made = make_parents(to); !made) return made;
  std::error_code ec;
  fs::copy(from.local, to.local,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing,
           ec);
  if (ec) {
    return std::unexpected(
        TreeError{409, fmt::format("cannot copy {}: {}", from.remote, ec.message())});
  }
  mark_changed();
  return {};
}

std::map<std::string, std::string> RemoteTree::files_under(const ResolvedPath& dir) const {
  std::map<std::string, std::string> out;
  EntryInfo info = stat(dir);
  if (info.kind == EntryKind::kFile) {
    if (auto bytes = read_file(dir)) out.emplace(dir.remote, std::move(*bytes));
    return out;
  }
  if (info.kind != EntryKind::kDirectory) return out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir.local, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (is_temp_name(it->path()) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = it->path().lexically_relative(root_).generic_string();
    ResolvedPath file{"/" + rel, it->path()};
    if (auto bytes = read_file(file)) out.emplace(file.remote, std::move(*bytes));
  }
  return out;
}

std::string RemoteTree::content_type_of(const ResolvedPath& path) const {
  if (auto it = content_types_.find(path.remote); it != content_types_.end()) return it->second;
  return content_type_for_name(path.local.filename().string());
}

namespace {

// A JSON string as nlohmann's dump writes it. Most names need no escape and are copied as they
// are; the others take the library's own path, so that both forms read the same.
void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += nlohmann::json(std::string(text)).dump();
  }
}

}  // namespace

std::optional<std::vector<RemoteTree::PageEntry>> RemoteTree::page_entries(const PagePlan& plan,
                                                                           int dir_fd,
                                                                           bool must_answer) const {
  std::vector<PageEntry> entries(plan.names.size());
  // One stat relative to the folder serves the entry and the digest cache: a page stats a
  // thousand files, and a stat through the whole path walked every folder above it again.
  for (std::size_t i = 0; i < plan.names.size(); ++i) {
    PageEntry& entry = entries[i];
    entry.name = plan.names[i];
    entry.content_type = &plan.content_types[i];
    entry.remote = plan.remotes[i];
    entry.stated = ::fstatat(dir_fd, plan.names[i].c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!entry.stated && !must_answer) return std::nullopt;
  }
  // The page's digests are looked up under one hold of the cache's lock: a hold per entry made
  // pages asked for side by side wait for each other a thousand times each, so that they took
  // as long as one after the other.
  {
    std::lock_guard lock(cache_mu_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      PageEntry& entry = entries[i];
      if (!entry.stated || !S_ISREG(entry.st.st_mode)) continue;
      auto found = hash_cache_.find(plan.remotes[i]);
      if (found != hash_cache_.end() && found->second.holds_for(entry.st))
        entry.hash = found->second.hash;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PageEntry& entry = entries[i];
    if (!entry.stated || !S_ISREG(entry.st.st_mode) || !entry.hash.empty()) continue;
    const int fd = ::openat(dir_fd, plan.names[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A file replaced since the folder was stated is described as the bytes hashed found it.
    entry.hash = hash_open_file(plan.remotes[i], fd, entry.st);
    ::close(fd);
  }
  return entries;
}

// Written as text, members in the order nlohmann's sorted objects give them: a page of a
// thousand entries built as JSON values cost the stand-in more than the client's whole check.
void RemoteTree::append_entry_json(std::string& out, const ResolvedPath& dir,
                                   const PageEntry& entry) {
  const struct stat& st = entry.st;
  EntryInfo info;
  if (entry.stated) {
    // Only a link's target is read through the path.
    info = S_ISLNK(st.st_mode) ? info_of(dir.local / entry.name, st) : info_of({}, st);
  }
  const int type = info.kind == EntryKind::kDirectory ? 3
                   : info.kind == EntryKind::kSymlink ? 8
                                                      : 2;
  const bool file = info.kind == EntryKind::kFile;
  auto to = std::back_inserter(out);
  out += '{';
  if (file) {
    out += "\"content_type\":";
    if (entry.content_type != nullptr && *entry.content_type) {
      append_json_string(out, **entry.content_type);
    } else {
      append_json_string(out, content_type_for_name(entry.name));
    }
    out += ',';
  }
  fmt::format_to(to, "\"created_at\":{},\"effective_permissions\":\"crudlify\",\"entry_type\":{},",
                 info.modified_ms, type);
  if (file && !entry.hash.empty()) {
    out += "\"hash\":";
    append_json_string(out, entry.hash);
    out += ',';
  }
  out += "\"name\":";
  append_json_string(out, entry.name);
  out += ",\"path\":";
  append_json_string(out, entry.remote);
  fmt::format_to(to, ",\"size\":{},", file ? info.size : 0);
  if (info.kind == EntryKind::kSymlink) {
    out += "\"target\":";
    append_json_string(out, info.target);
    out += ',';
  }
  fmt::format_to(to, "\"updated_at\":{}}}", info.modified_ms);
}

TreeResult<RemoteTree::PagePlan> RemoteTree::plan_page(const ResolvedPath& dir,
                                                       std::optional<std::uint64_t> limit,
                                                       std::optional<std::uint64_t> offset) const {
  const int dir_fd = ::open(dir.local.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  const bool opened = dir_fd >= 0 && ::fstat(dir_fd, &st) == 0;
  if (dir_fd >= 0) ::close(dir_fd);
  if (!opened)
    return std::unexpected(TreeError{404, fmt::format("not a directory: {}", dir.remote)});
  const auto kept_names = sorted_names(dir, st);
  const std::vector<std::string>& names = *kept_names;
  PagePlan plan;
  plan.dir = dir;
  plan.total = names.size();
  plan.limit = limit;
  plan.offset = offset;
  const std::uint64_t first = std::min<std::uint64_t>(offset.value_or(0), plan.total);
  const std::uint64_t count =
      std::min<std::uint64_t>(limit.value_or(plan.total), plan.total - first);
  plan.names.assign(names.begin() + static_cast<std::ptrdiff_t>(first),
                    names.begin() + static_cast<std::ptrdiff_t>(first + count));
  plan.remotes.reserve(plan.names.size());
  plan.content_types.reserve(plan.names.size());
  for (const std::string& name : plan.names) {
    const std::string& remote = plan.remotes.emplace_back(remote_join(dir.remote, name));
    auto kept = content_types_.find(remote);
    plan.content_types.push_back(
        kept == content_types_.end() ? std::nullopt : std::optional<std::string>(kept->second));
  }
  return plan;
}

std::optional<std::string> RemoteTree::write_page(const PagePlan& plan, bool must_answer) const {
  const int dir_fd =
      ::open(plan.dir.local.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return std::nullopt;
  auto entries = page_entries(plan, dir_fd, must_answer);
  ::close(dir_fd);
  if (!entries) return std::nullopt;
  std::string out = "{\"items\":[";
  // About what an entry takes, so that a page is not copied as it grows.
  out.reserve(32 + entries->size() * 320);
  for (const PageEntry& entry : *entries) {
    if (&entry != entries->data()) out += ',';
    append_entry_json(out, plan.dir, entry);
  }
  out += ']';
  if (plan.limit) out += fmt::format(",\"limit\":{}", *plan.limit);
  if (plan.offset) out += fmt::format(",\"offset\":{}", *plan.offset);
  out += fmt::format(",\"total\":{}}}", plan.total);
  return out;
}

std::shared_ptr<const std::vector<std::string>> RemoteTree::sorted_names(
    const ResolvedPath& dir, const struct stat& st) const {
  // A big folder is listed a page at a time; reading and sorting all of it for every page made
  // the stand-in, not the client, the cost of a listing. The names are kept until an entry is
  // added, removed or renamed in the folder, by this server or by a test writing to the disk
  // directly: as the kernel reports it for a watched folder, else as the folder's own times
  // tell (which change with every file replaced in it too). Entries are still read for every
  // page, so a file rewritten in place is never stale.
  std::lock_guard lock(cache_mu_);
  note_name_changes();
  auto& kept = listings_[dir.remote];
  const auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (kept.valid && kept.device == st.st_dev && kept.inode == st.st_ino &&
      (kept.watched || (same(kept.modified, st.st_mtim) && same(kept.changed, st.st_ctim)))) {
    return kept.names;
  }
  if (!name_watch_tried_) {
    name_watch_tried_ = true;
    name_watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  // Watched before it is read, so that no change after the read goes unreported.
  int watch = -1;
  if (name_watch_ >= 0) {
    watch = ::inotify_add_watch(name_watch_, dir.local.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch >= 0) watched_folders_[watch] = dir.remote;
  }
  struct timespec read_at {};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  kept = FolderNames{};
  auto names = std::make_shared<std::vector<std::string>>();
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir.local, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (!is_temp_name(it->path())) names->push_back(it->path().filename().string());
  }
  std::sort(names->begin(), names->end());
  kept.names = std::move(names);
  kept.device = st.st_dev;
  kept.inode = st.st_ino;
  kept.modified = st.st_mtim;
  kept.changed = st.st_ctim;
  if (watch >= 0) {
    kept.watched = true;
    kept.valid = !ec;
    return kept.names;
  }
  // File system times advance in ticks of a few milliseconds: a folder changed in the tick of
  // this read could change again in the same tick without a new time. Only names read well
  // after the folder's last change are kept.
  constexpr std::int64_t kSettledNs = 100'000'000;
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t last_change = std::max(ns(st.st_mtim), ns(st.st_ctim));
  kept.valid = !ec && ns(read_at) - last_change > kSettledNs;
  return kept.names;
}

void RemoteTree::note_name_changes() const {
  if (name_watch_ < 0) return;
  alignas(struct inotify_event) char buffer[16 * 1024];
  while (true) {
    const ssize_t got = ::read(name_watch_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // nothing more reported
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += sizeof(struct inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        // Changes were lost: no kept names can be trusted.
        for (auto& [folder, kept] : listings_) kept.valid = false;
        continue;
      }
      const auto folder = watched_folders_.find(event->wd);
      if (folder == watched_folders_.end()) continue;
      const auto kept = listings_.find(folder->second);
      if (event->mask & IN_IGNORED) {
        // The watch is gone (the folder was removed, or the kernel dropped it).
        if (kept != listings_.end() && kept->second.watched) kept->second.valid = false;
        watched_folders_.erase(folder);
        continue;
      }
      if (kept == listings_.end() || !kept->second.valid) continue;
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
      // The server's own files on their way in never show in a listing.
      if (name.starts_with(kTempPrefix)) continue;
      const auto& names = *kept->second.names;
      // A file renamed over one of the same name (a replacement in place) leaves the names as
      // they were; anything else that comes or goes changes them.
      const bool arrived = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      if (arrived && !name.empty() &&
          std::binary_search(names.begin(), names.end(), name, std::less<>())) {
        continue;
      }
      kept->second.valid = false;
    }
  }
}

std::string RemoteTree::hash_of(const ResolvedPath& path) {
  return file_hash(path.remote, path.local);
}

std::string RemoteTree::file_hash(const std::string& remote, const fs::path& local) const {
  struct stat st {};
  if (::lstat(local.c_str(), &st) != 0) return {};
  return file_hash(remote, local, st);
}

std::string RemoteTree::kept_hash(const std::string& remote, const struct stat& st) const {
  std::lock_guard lock(cache_mu_);
  auto found = hash_cache_.find(remote);
  if (found == hash_cache_.end()) return {};
  return found->second.holds_for(st) ? found->second.hash : std::string{};
}

bool RemoteTree::CachedHash::holds_for(const struct stat& st) const {
  return size == static_cast<std::uint64_t>(st.st_size) && mtime_ns == mtime_ns_of(st);
}

void RemoteTree::keep_hash(const std::string& remote, const struct stat& st,
                           std::string hash) const {
  std::lock_guard lock(cache_mu_);
  hash_cache_.insert_or_assign(
      remote, CachedHash{static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st), std::move(hash)});
}

std::string RemoteTree::file_hash(const std::string& remote, const fs::path& local,
                                  const struct stat& st) const {
  if (std::string kept = kept_hash(remote, st); !kept.empty()) return kept;
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat hashed {};
  std::string hash = hash_open_file(remote, fd, hashed);
  ::close(fd);
  return hash;
}

std::string RemoteTree::hash_open_file(const std::string& remote, int fd, struct stat& st) const {
  // Kept under the stat of the file read, not of the path stated before: a file replaced in
  // between would otherwise leave the new bytes' digest under the old file's size and time.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto bytes = read_rest(fd);
  if (!bytes) return {};
  std::string hash = blake3_hex(*bytes);
  keep_hash(remote, st, hash);
  return hash;
}

TreeSnapshot RemoteTree::scan() {
  TreeSnapshot snap;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (is_temp_name(it->path())) continue;
    std::string remote = "/" + it->path().lexically_relative(root_).generic_string();
    std::error_code type_ec;
    auto status = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_symlink(status)) {
      std::string target = fs::read_symlink(it->path(), type_ec).string();
      snap[remote] = TreeEntryState{true, blake3_hex("symlink:" + target), 0, target};
    } else if (fs::is_regular_file(status)) {
      std::string hash = file_hash(remote, it->path());
      snap[remote] =
          TreeEntryState{false, hash, static_cast<std::uint64_t>(it->file_size(type_ec)), {}};
    }
  }
  return snap;
}

void RemoteTree::refresh() {
  TreeSnapshot snap = scan();
  std::string digest_input;
  for (const auto& [path, state] : snap) {
    digest_input += fmt::format("{}\n{}\n{}\n{}\n", path, state.is_link, state.hash, state.target);
  }
  std::string digest = blake3_hex(digest_input);
  if (!changed_ && digest == state_digest_ && !current_root_.empty()) return;
  changed_ = false;
  state_digest_ = digest;
  ++generation_;
  current_root_ = blake3_hex(fmt::format("{}:{}:{}", salt_, generation_, digest));
  snapshots_[current_root_] = std::move(snap);
  snapshot_order_.push_back(current_root_);
  while (snapshot_order_.size() > kMaxSnapshots) {
    snapshots_.erase(snapshot_order_.front());
    snapshot_order_.pop_front();
  }
}

std::string RemoteTree::root_hash() {
  refresh();
  return current_root_;
}

nlohmann::json RemoteTree::diff(const std::optional<std::string>& since) {
  refresh();
  const TreeSnapshot& now = snapshots_.at(current_root_);
  static const TreeSnapshot kEmpty;
  const TreeSnapshot* before = &kEmpty;
  if (since) {
    if (auto it = snapshots_.find(*since); it != snapshots_.end()) before = &it->second;
  }
  auto file_entry = [&](const std::string& path, const TreeEntryState& s) {
    std::string name = path.substr(path.rfind('/') + 1);
    auto type_it = content_types_.find(path);
    return nlohmann::json{
        {"path", path},
        {"hash", s.hash},
        {"size", s.size},
        {"content_type",
         type_it != content_types_.end() ? type_it->second : content_type_for_name(name)},
        {"chunk_hashes", nlohmann::json::array({s.hash})}};
  };
  auto link_entry = [](const std::string& path, const TreeEntryState& s) {
    return nlohmann::json{{"path", path}, {"hash", s.hash}, {"target", s.target}};
  };
  nlohmann::json changes = {{"files_added", nlohmann::json::array()},
                            {"files_modified", nlohmann::json::array()},
                            {"files_deleted", nlohmann::json::array()},
                            {"symlinks_added", nlohmann::json::array()},
                            {"symlinks_modified", nlohmann::json::array()},
                            {"symlinks_deleted", nlohmann::json::array()}};
  for (const auto& [path, state] : now) {
    auto old = before->find(path);
    bool same_kind = old != before->end() && old->second.is_link == state.is_link;
    if (same_kind && old->second == state) continue;
    const char* list = state.is_link ? (same_kind ? "symlinks_modified" : "symlinks_added")
                                     : (same_kind ? "files_modified" : "files_added");
    changes[list].push_back(state.is_link ? link_entry(path, state) : file_entry(path, state));
  }
  for (const auto& [path, state] : *before) {
    auto current = now.find(path);
    if (current != now.end() && current->second.is_link == state.is_link) continue;
    changes[state.is_link ? "symlinks_deleted" : "files_deleted"].push_back({{"path", path}});
  }
  return nlohmann::json{{"root_hash", current_root_}, {"changes", std::move(changes)}};
}

}  // namespace zelkon::fake_remote

// The remote server's answer to a sync diff request: the new root hash and what changed.
//
// Read only, never written. Every member is required except a file's content_type; lists
// may be empty but never null. Hashes are the server's opaque text: never checked or
// recomputed. Paths are whole-tree remote paths beginning with "/" and are not checked here;
// confining them to the relationship's folder is the pull pass's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/record.h"

namespace zelkon::model {

struct RemoteSyncFileEntry {
  std::string path{};
  std::string hash{};
  std::uint64_t size = 0;
  std::optional<std::string> content_type{};
  std::vector<std::string> chunk_hashes{};

  static constexpr std::string_view kRecordName = "RemoteSyncFileEntry";
  static constexpr auto members() {
    using R = RemoteSyncFileEntry;
    return std::tuple{required("path", &R::path), required("hash", &R::hash),
                      required("size", &R::size), optional("content_type", &R::content_type),
                      required("chunk_hashes", &R::chunk_hashes)};
  }
  bool operator==(const RemoteSyncFileEntry&) const = default;
};

struct RemoteSyncDeletedEntry {
  std::string path{};

  static constexpr std::string_view kRecordName = "RemoteSyncDeletedEntry";
  static constexpr auto members() {
    return std::tuple{required("path", &RemoteSyncDeletedEntry::path)};
  }
  bool operator==(const RemoteSyncDeletedEntry&) const = default;
};

struct RemoteSyncSymlinkEntry {
  std::string path{};
  std::string hash{};    // becomes the pulled link's content_hash
  std::string target{};  // exactly as the link holds it

  static constexpr std::string_view kRecordName = "RemoteSyncSymlinkEntry";
  static constexpr auto members() {
    using R = RemoteSyncSymlinkEntry;
    return std::tuple{required("path", &R::path), required("hash", &R::hash),
                      required("target", &R::target)};
  }
  bool operator==(const RemoteSyncSymlinkEntry&) const = default;
};

struct RemoteSyncChanges {
  std::vector<RemoteSyncFileEntry> files_added{};
  std::vector<RemoteSyncFileEntry> files_modified{};
  std::vector<RemoteSyncDeletedEntry> files_deleted{};
  std::vector<RemoteSyncSymlinkEntry> symlinks_added{};
  std::vector<RemoteSyncSymlinkEntry> symlinks_modified{};
  std::vector<RemoteSyncDeletedEntry> symlinks_deleted{};

  static constexpr std::string_view kRecordName = "RemoteSyncChanges";
  static constexpr auto members() {
    using R = RemoteSyncChanges;
    return std::tuple{required("files_added", &R::files_added),
                      required("files_modified", &R::files_modified),
                      required("files_deleted", &R::files_deleted),
                      required("symlinks_added", &R::symlinks_added),
                      required("symlinks_modified", &R::symlinks_modified),
                      required("symlinks_deleted", &R::symlinks_deleted)};
  }
  bool operator==(const RemoteSyncChanges&) const = default;
};

struct RemoteSyncDiffResponse {
  std::string root_hash{};  // stored as the checkpoint's remote_root_hash, byte for byte
  RemoteSyncChanges changes{};

  static constexpr std::string_view kRecordName = "RemoteSyncDiffResponse";
  static constexpr auto members() {
    return std::tuple{required("root_hash", &RemoteSyncDiffResponse::root_hash),
                      required("changes", &RemoteSyncDiffResponse::changes)};
  }
  bool operator==(const RemoteSyncDiffResponse&) const = default;
};

}  // namespace zelkon::model

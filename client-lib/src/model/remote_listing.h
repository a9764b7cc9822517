// Records the remote server sends about its file tree: directory listings and the messages
// of its event stream. Read only; unknown members are skipped at every level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/record.h"

namespace zelkon::model {

// The server's entry_type codes the client tells apart; others are kept as given.
inline constexpr std::uint8_t kEntryTypeFile = 2;
inline constexpr std::uint8_t kEntryTypeDirectory = 3;
inline constexpr std::uint8_t kEntryTypeSymlink = 8;

// One entry of a remote directory. The array form has 2 to 10 elements: everything after
// entry_type has a default. size and the times take no null; the optional texts do.
struct RemoteEntry {
  std::string name{};
  std::uint8_t entry_type = 0;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;  // milliseconds since the epoch, 0 when absent
  std::int64_t updated_at = 0;
  std::optional<std::string> content_type{};
  std::optional<std::string> path{};
  std::optional<std::string> hash{};
  std::optional<std::string> target{};  // a symbolic link's target
  // Eight letters "crudlify", each "-" where the permission is not held ("-r--l---").
  std::optional<std::string> effective_permissions{};

  static constexpr std::string_view kRecordName = "RemoteEntry";
  static constexpr auto members() {
    using R = RemoteEntry;
    return std::tuple{required("name", &R::name),
                      required("entry_type", &R::entry_type),
                      defaulted("size", &R::size),
                      defaulted("created_at", &R::created_at),
                      defaulted("updated_at", &R::updated_at),
                      defaulted("content_type", &R::content_type),
                      defaulted("path", &R::path),
                      defaulted("hash", &R::hash),
                      defaulted("target", &R::target),
                      defaulted("effective_permissions", &R::effective_permissions)};
  }
  bool operator==(const RemoteEntry&) const = default;
};

// One page of a directory listing (the browse route of a relationship).
struct DirectoryListingResponse {
  std::vector<RemoteEntry> items{};
  std::optional<std::uint64_t> total{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::uint64_t> offset{};

  static constexpr std::string_view kRecordName = "DirectoryListingResponse";
  static constexpr auto members() {
    using R = DirectoryListingResponse;
    return std::tuple{required("items", &R::items), defaulted("total", &R::total),
                      defaulted("limit", &R::limit), defaulted("offset", &R::offset)};
  }
  bool operator==(const DirectoryListingResponse&) const = default;
};

// Only the entries of a listing (the folder browser of a connection); the paging members
// of a full listing are skipped as unknown.
struct ItemsWrapper {
  std::vector<RemoteEntry> items{};

  static constexpr std::string_view kRecordName = "ItemsWrapper";
  static constexpr auto members() { return std::tuple{required("items", &ItemsWrapper::items)}; }
  bool operator==(const ItemsWrapper&) const = default;
};

// One message of the remote event stream.
struct RemoteEvent {
  std::string event_id{};
  std::string event_type{};  // "entries_created", "entries_deleted", ...
  std::int64_t timestamp = 0;
  JsonValue payload{};  // kept whole, every member included; null is a value here

  static constexpr std::string_view kRecordName = "RemoteEvent";
  static constexpr auto members() {
    using R = RemoteEvent;
    return std::tuple{required("event_id", &R::event_id), required("event_type", &R::event_type),
                      required("timestamp", &R::timestamp), required("payload", &R::payload)};
  }
  bool operator==(const RemoteEvent&) const = default;
};

}  // namespace zelkon::model

// Fuzz target: the decoders of file records, child entries, flat indexes, symbolic links and
// B-tree nodes over arbitrary bytes; what decodes must encode back to a decodable form.
#include <cstdint>
#include <cstdlib>

#include "engine/btree.h"
#include "engine/entry_records.h"

using namespace zelkon::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t H = 32;
  ByteSpan bytes(data, size);
  if (auto r = FileRecord::decode(bytes, H, 0)) {
    // A record without its path has no path to write in the plain form.
    auto again = FileRecord::path_left_out(bytes)
                     ? r->encode_compact(FileRecord::Path::kLeftOut)
                     : r->encode(H);
    if (!again || !FileRecord::decode(*again, H, 0)) std::abort();
  }
  if (auto e = ChildEntry::decode(bytes, H, 0)) {
    if (e->second > size) std::abort();
  }
  if (auto list = decode_child_entries(bytes, H, 0)) {
    auto again = encode_child_entries(*list, H);
    if (!again) std::abort();
    auto back = decode_child_entries(*again, H, 0);
    if (!back || *back != *list) std::abort();
  }
  (void)SymlinkRecord::decode(bytes, 0);
  if (auto node = BTreeNode::decode(bytes, H, 0)) {
    auto again = node->encode();
    if (!again || !BTreeNode::decode(*again, H, 0)) std::abort();
  }
  return 0;
}

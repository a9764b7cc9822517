// The memory a pass leaves behind.
#pragma once

#include <cstdint>

#include "state/space_reclaimer.h"
#include "state/state_store.h"

namespace zelkon::sync {

// The process's private resident memory in bytes (its heap and other anonymous pages, not the
// pages of mapped files); 0 when the system does not say.
std::uint64_t private_resident_bytes();

// A pass over many files frees most of what it used at its end, but the allocator keeps the
// freed pages for reuse; handed back, an idle client holds only what it really keeps. Handing
// them back costs a system call per free run and a flush of every core that runs one of the
// process's threads (a tenth of a second after a pass that edited a thousand files), so it is
// done only when the pass grew the private memory by more than is worth keeping: what a small
// pass leaves is reused by the next one. `resident_at_start` is private_resident_bytes() at
// the pass's start.
void give_back_freed_memory(std::uint64_t resident_at_start);

// After a commit of `records` of a pass's sync records (SyncRecordBatch::set_after_commit). A
// full batch's commit frees a few MiB (the records' documents, the engine's entries, the
// rewritten tree nodes) scattered between blocks that the walk and the transfers took
// meanwhile, so the allocator cannot give them back from the top of its heap, and through a
// first push of 100,000 files 15-28 MiB of its private memory were such free blocks. Given
// back after each large commit, the push's peak was about 5 MiB lower at the same rate. Small
// commits (an edit push commits every 64 files) keep theirs: each give-back costs a system
// call per free run and a flush of every core running one of the process's threads.
void give_back_after_commit(std::size_t records);

// What a pass does about memory around its work, from its construction to its end: the state
// database's compaction is put off (see SpaceReclaimer::PutOff), so that it does not hold its
// list of every live entry while the pass holds its batches; at the end the memory the pass
// freed is given back (give_back_freed_memory), and so are the pages of the state database that
// its maps hold (engine::release_mapped_pages()) unless the pass changed nothing, then a
// compaction that came due may start.
class PassMemory {
 public:
  explicit PassMemory(const state::StateStore& store)
      : resident_at_start_(private_resident_bytes()), put_off_(store.reclaimer().put_off()) {}
  ~PassMemory();
  PassMemory(const PassMemory&) = delete;
  PassMemory& operator=(const PassMemory&) = delete;

  // The pass moved and deleted nothing: the pages it read are the ones the next quiet pass reads
  // again, and they stay mapped (at most the engine's limit per map, a window each). Dropping
  // them flushes every core that runs one of the process's threads, and every periodic pass of
  // an idle relationship paid that, and the faults that map them again, once a minute.
  void keep_mapped_pages() { keep_mapped_pages_ = true; }

 private:
  const std::uint64_t resident_at_start_;
  bool keep_mapped_pages_ = false;
  state::SpaceReclaimer::PutOff put_off_;  // ends after the memory is given back
};

// Sets the allocator's limits for the whole process; called once at its start, before the
// threads that sync. Its arenas are capped: by default every thread that allocates may get an
// arena of its own (up to eight per core), and the memory one thread freed waits in its arena
// while another thread grows its own: after a first sync the uploads' and commits' threads so
// held tens of MiB freed and unused. And large blocks get mappings of their own at a fixed
// size (see pass_memory.cpp).
void set_allocator_limits();

}  // namespace zelkon::sync

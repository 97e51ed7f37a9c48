#pragma once
// How the process's allocator treats freed memory, set once at start-up.

namespace pmx::command {

// A large read (the whole history list: one row object and a few strings per
// record, then the answer's text) runs on whichever worker thread takes it,
// and glibc gives each thread an arena of its own. By default that arena
// keeps what the read freed, for good: the small strings go to fast bins,
// which never merge into the arena's top, and its top is only given back
// past a trimming threshold that glibc raises to twice the largest block
// freed so far (a start-up buffer of 30 MiB is enough). Every worker that
// ever read the list then held one list's worth. With this, large blocks are
// mapped on their own, small ones merge when freed, and an arena gives back
// its top past 1 MiB. Call before the first thread starts.
void keep_large_blocks_out_of_arenas();

}  // namespace pmx::command

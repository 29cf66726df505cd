#pragma once

// Heap memory the program has freed, given back to the system. The C library keeps what a thread
// frees in that thread's arena, resident, for the arena's later allocations; a thread started
// afterwards gets an arena of its own and does not reuse it, so a phase run on new threads would
// stack its memory on top of what the earlier phases' threads freed.

namespace kavrel::core {

// Returns the whole free pages of every heap arena to the system; does nothing where the C
// library offers no way to.
void ReleaseFreedHeapPages() noexcept;

}  // namespace kavrel::core

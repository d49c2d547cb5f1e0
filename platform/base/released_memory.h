// Large buffers freed since memory was last given back to the system. Code that frees a large
// buffer (an outside answer, a connection's head) counts it here; the server's trim timer gives
// memory back (malloc_trim) once enough has piled up, so a burst does not stay resident.
#pragma once

#include <atomic>
#include <cstddef>

namespace varnholt {

inline std::atomic<std::size_t> g_released_memory{0};

inline void NoteReleasedMemory(std::size_t bytes) {
  g_released_memory.fetch_add(bytes, std::memory_order_relaxed);
}

// What was counted since the last call.
inline std::size_t TakeReleasedMemory() {
  return g_released_memory.exchange(0, std::memory_order_relaxed);
}

}  // namespace varnholt

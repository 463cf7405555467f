#pragma once

// A thread that must never wait for the network: the desktop shell's interface thread, whose
// window stops repainting for as long as it waits. The shell marks it once at start-up; the
// waits that would block on a peer (a call into a host's event loop) stop a debug build when
// they are made from a marked thread.
//
// Threads: the mark belongs to the calling thread only.

namespace norvex {

namespace detail {
inline bool& noWaitThreadMark() {
  thread_local bool marked = false;
  return marked;
}
}  // namespace detail

// Marks (or, with false, unmarks) the calling thread.
inline void MarkNoWaitThread(bool marked = true) { detail::noWaitThreadMark() = marked; }
inline bool OnNoWaitThread() { return detail::noWaitThreadMark(); }

}  // namespace norvex

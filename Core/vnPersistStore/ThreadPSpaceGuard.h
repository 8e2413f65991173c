// vorn::ThreadPSpaceGuard: owns a persistent space that its owner opened and makes it,
// with its CSpace, the thread's current spaces for a scope. On leaving it closes the
// space (PSpace::Close, which writes what the space holds) and then puts the thread's
// previous PSpace and CSpace back; the slots are restored even when the close throws.
//
// Close throws what fails. The destructor never throws: it closes the space (on a
// failure path, or where the owner did not call Close) and traces a failure of that
// close in fixed storage instead of throwing it; an owner that must know whether the
// space was written calls Close. Give the guard a space opened with no lock held; the
// guard must be left before the space's store is closed.
#pragma once

namespace vorn {

class CSpace;
class PSpace;

class ThreadPSpaceGuard {
public:
    // Saves the thread's spaces and makes space (and its CSpace) current; a null space
    // saves the slots and changes nothing else.
    explicit ThreadPSpaceGuard(PSpace* space);
    ~ThreadPSpaceGuard();
    ThreadPSpaceGuard(const ThreadPSpaceGuard&) = delete;
    ThreadPSpaceGuard& operator=(const ThreadPSpaceGuard&) = delete;

    PSpace* Get() const { return m_space; }
    PSpace* operator->() const { return m_space; }
    // Closes the space now and restores the slots; a later Close or the destructor does
    // nothing more.
    void Close();

private:
    PSpace* m_space;
    PSpace* m_previousPSpace;
    CSpace* m_previousCSpace;
    bool m_done = false;
};

} // namespace vorn

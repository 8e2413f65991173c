// Memory that ran out in a step of the build that must fail it (rather than pass a photo
// over), naming the step: a std::bad_alloc, so that whatever handles memory failures
// handles it, whose what() is "out of memory while " + the step + " " + the name as the
// builder shows names. Made in fixed storage, without allocating (a name too long for
// it is cut).
#pragma once
#include "vnUtils/XString.h"
#include <new>

namespace vorn {

class MemoryFailure : public std::bad_alloc {
public:
    MemoryFailure(const char* step, SubString8 name) noexcept;
    const char* what() const noexcept override { return m_text; }

private:
    char m_text[480];
};

// What a memory failure says: a MemoryFailure's text, else "out of memory".
const char* MemoryFailureText(const std::bad_alloc& e) noexcept;

} // namespace vorn

/*
 * Builds a MemoryFailure's fixed text without allocating, and recovers that text from any
 * bad_alloc by dynamic_cast.
 */
#include "Tilvex/Tilvexgen/MemoryFailure.h"
#include "Tilvex/Tilvexgen/ShownName.h"
#include <cstdio>

namespace vorn {

MemoryFailure::MemoryFailure(const char* step, SubString8 name) noexcept
{
    const int n = std::snprintf(m_text, sizeof m_text, "out of memory while %s ", step);
    // snprintf returns the untruncated length, so clamping keeps the name's start inside the
    // buffer.
    const size_t used = n < 0 ? 0 : size_t(n) < sizeof m_text ? size_t(n) : sizeof m_text - 1;
    ShownNameInto(name, m_text + used, sizeof m_text - used);
}

const char* MemoryFailureText(const std::bad_alloc& e) noexcept
{
    const auto* named = dynamic_cast<const MemoryFailure*>(&e);
    return named ? named->what() : "out of memory";
}

} // namespace vorn

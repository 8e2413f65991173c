// Names as the builder shows them. A file name here is the bytes the file system gives,
// kept as they are for every file operation; in a message a name that is not UTF-8, or
// that holds control characters (a line break in a name would break the line), shows
// each such byte as \xHH. Valid UTF-8 without control characters shows as it is.
#pragma once
#include "vnUtils/XString.h"
#include <cstddef>

namespace vorn {

xstring ShownName(SubString8 name);
// The same into out, in fixed storage (for failure paths, which allocate nothing): what
// fits in capacity - 1 bytes (whole characters), zero-terminated; returns its length.
size_t ShownNameInto(SubString8 name, char* out, size_t capacity) noexcept;

} // namespace vorn

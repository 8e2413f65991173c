// vorn::LssTestAccess: the one way in for this module's tests and benchmarks to the
// inner points of the log-structured store (the bound of its log, a hook called by a
// check point before it commits, and the benchmarks' baseline without transaction
// marks). The product only names it, as a friend of the classes that have such points,
// and never defines it: the tests do (tests/TestAccess.h), so that no hook is part of
// the product's interface.
#pragma once

namespace vorn {

class LssTestAccess;

} // namespace vorn

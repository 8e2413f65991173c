// vorn::PersistTestAccess: the one way in for this module's tests and benchmarks to the
// inner points of the persistent store and its writer (hooks called at stages of a
// write, a close or an open, counts of waiting threads). The product only names it, as
// a friend of the classes that have such points, and never defines it: the tests do
// (tests/TestAccess.h), so that no hook is part of the product's interface.
#pragma once

namespace vorn {

class PersistTestAccess;

} // namespace vorn

// vorn::TilvexgenTestAccess: the one way in for the builder's tests to its inner points
// (the workers' blocks of the painting task). The product only names it, as a friend of
// the classes that have such points, and never defines it: the tests do
// (tests/TestAccess.h), so that nothing of it is part of the product's interface.
#pragma once

namespace vorn {

class TilvexgenTestAccess;

} // namespace vorn

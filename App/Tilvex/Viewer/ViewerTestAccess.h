// ViewerTestAccess: the one way in for the viewer's tests to its inner points (the use
// counter of the tile textures). The product only names it, as a friend of the classes
// that have such points, and never defines it: the tests do (tests/TestAccess.h), so
// that no hook is part of the product's interface.
#pragma once

class ViewerTestAccess;

// Prints what a store's pyramid holds, one line a tile: level (1 is the root), column,
// row, the CRC-32 and length of its JPEG bytes ("-" for a node without an image), after
// a line with the height. Two builds whose digests are equal wrote the same tiles.
#include "Tilvex/Tilvexgen/Entry.h"
#include "Tilvex/Tilvexgen/tests/StoredPyramid.h"
#include "vnUtils/Crc32.h"
#include "vnUtils/Exceptions.h"
#include <cstdio>

using namespace vorn;

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("Usage: PyramidDigest store.tvx\n", stderr);
        return 2;
    }
    try {
        RegisterBuilderModule();
        const test::StoredPyramid p = test::ReadStore(argv[1]);
        std::printf("height %d\n", int(p.height));
        for (const auto& [key, bytes] : p.tiles) {
            const auto [level, col, row] = key;
            if (bytes.empty())
                std::printf("%d %lld %lld -\n", level, static_cast<long long>(col), static_cast<long long>(row));
            else
                std::printf("%d %lld %lld %08x %zu\n", level, static_cast<long long>(col), static_cast<long long>(row),
                            Crc32Update(0, bytes.data(), bytes.size()), bytes.size());
        }
    } catch (const IException& e) {
        std::fprintf(stderr, "Error : %s\n", e.Describe().c_str());
        return 1;
    }
    return 0;
}

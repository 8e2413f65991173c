#include "Tilvex/Model/TilePainting.h"
#include "Tilvex/Model/ModelTransaction.h"
#include "Tilvex/Model/PyramidComputation.h"
#include "Tilvex/Model/TileGeometry.h"
#include "Tilvex/Model/Tilvex.h"
#include "vnPersistStore/PersistExceptions.h"
#include "vnUtils/Trace.h"
#include <algorithm>
#include <vector>

namespace vorn {

namespace {

// How many nodes of the square R, at its level and every level below down to the
// bottom tiles, meet U: room enough for every node a paint of U visits.
size_t NodesMeeting(const Rect2i& R, const Rect2i& U)
{
    const int64_t x1 = std::max(U.x1, R.x1), y1 = std::max(U.y1, R.y1);
    const int64_t x2 = std::min(U.x2, R.x2), y2 = std::min(U.y2, R.y2);
    if (x1 >= x2 || y1 >= y2) return 0;
    size_t n = 0;
    for (int64_t s = int64_t(R.x2) - R.x1; s > 0; s /= 2) {
        n += size_t(((x2 - 1 - R.x1) / s - (x1 - R.x1) / s + 1) * ((y2 - 1 - R.y1) / s - (y1 - R.y1) / s + 1));
        if (s <= kTileSize) break;
    }
    return n;
}

// The pixels a bottom tile has before it is painted: its decoded tile, else its bytes
// decoded. Bytes that do not give a tile are painted over black, as a new tile; but
// memory that runs out while decoding them fails the paint (the tile is not black).
void DecodeForPainting(TilvexNode* node)
{
    if (!node->m_dib.IsEmpty() || !node->HasImage()) return;
    ResDIB decoded;
    bool ok = false;
    try {
        decoded.ReadJpeg(node->m_jpeg.m_bytes.data(), size_t(node->m_jpeg.m_bytes.size()),
                         JpegShape{kTileSize, kTileSize, kTileBitsPerPixel});
        ok = IsTileBitmap(decoded);
    } catch (const JpegException& x) {
        if (x.IsOutOfMemory()) throw;
    } catch (const IException&) {
        // Not a tile: painted over as a new one.
    }
    if (!ok) decoded.Clear();
    node->SetDecodeResult(ok, decoded);
}

// One paint of U's pixels into a node's square R, in two steps. Prepare makes every node
// and tile bitmap the paint needs (binding, creating and linking nodes, decoding or
// making the tiles), all that may fail; Paint then copies the pixels, which allocates
// nothing (with a sink). When a step of Prepare fails, the paint's destruction takes
// back what it made (new nodes unlinked and, when they became persistent, deleted;
// bitmaps given to tiles freed) without allocating: the pyramid's tiles are as they
// were, and the nodes that changed are written again as they were.
class TilePaint {
public:
    TilePaint(const ResDIB& src, const Rect2i& R, const Rect2i& U, ITilePaintSink* sink)
        : m_src(src), m_origin(R.x1, R.y1), m_sink(sink)
    {
        const size_t n = NodesMeeting(R, U);
        m_links.reserve(n);
        m_tiles.reserve(n);
    }
    ~TilePaint()
    {
        if (!m_prepared) Undo();
    }
    TilePaint(const TilePaint&) = delete;
    TilePaint& operator=(const TilePaint&) = delete;

    void Prepare(TilvexNode* node, const Rect2i& R, const Rect2i& U)
    {
        if (int64_t(R.x2) - R.x1 > kTileSize) {
            for (int32_t row = 0; row < 2; ++row) {
                for (int32_t col = 0; col < 2; ++col) {
                    const Rect2i Q = Quadrant(R, col, row);
                    const Rect2i C = Q.Intersection(U);
                    if (C.IsEmpty()) continue;
                    TilvexNode* child = node->GetChild(col, row);
                    if (!child) {
                        child = NewTilvexNode();
                        // Recorded first (in the room made for it): a link that fails
                        // halfway is taken back too.
                        m_links.push_back(Link{node, col + 2 * row, child});
                        node->SetChild(col, row, child);
                    }
                    Prepare(child, Q, C);
                }
            }
            return;
        }
        DecodeForPainting(node);
        Tile t{node, R, U, node->m_dib.IsEmpty()};
        m_tiles.push_back(t);
        // A new tile starts black.
        if (t.blank && !(m_sink && m_sink->TakeBlankTile(node->m_dib)))
            node->m_dib.Create(kTileBitsPerPixel, kTileSize, kTileSize);
    }

    // Copies the pixels into the prepared tiles.
    void Paint()
    {
        m_prepared = true;
        for (const Tile& t : m_tiles) {
            TilvexNode* node = t.node;
            node->m_decodeState = TDS_DECODED;
            ResDIB::CopyRect24(Point2i(t.U.x1 - t.R.x1, t.U.y1 - t.R.y1), node->m_dib, m_src, t.U);
            node->RecordDibRead();
            if (m_sink) {
                m_sink->OnTilePainted(node, (t.R.x1 - m_origin.x) / kTileSize, (t.R.y1 - m_origin.y) / kTileSize);
                continue;
            }
            node->MarkDirty(); // first: a failure to mark leaves the tile's bytes as they were
            EncodeJpegImage(node->m_dib, node->m_jpeg);
        }
    }

private:
    struct Link {
        TilvexNode* parent;
        int32_t index;
        TilvexNode* child;
    };
    struct Tile {
        TilvexNode* node;
        Rect2i R;
        Rect2i U;
        bool blank; // had no bitmap: the paint gave it one
    };

    // Allocates nothing.
    void Undo() noexcept
    {
        for (auto it = m_tiles.rbegin(); it != m_tiles.rend(); ++it)
            if (it->blank) it->node->m_dib.Clear();
        for (auto it = m_links.rbegin(); it != m_links.rend(); ++it) {
            pref& p = it->parent->m_children[it->index];
            if (p.m_cached.m_object == it->child) p = pref();
            // A node that became persistent is deleted: its serial element, never
            // written, is not written now either.
            PersistObjState& state = it->child->GetPersistObjState();
            if (!state.m_oid.IsNull()) state.m_flags |= POS_DELETED;
        }
    }

    const ResDIB& m_src;
    const Point2i m_origin;
    ITilePaintSink* m_sink;
    std::vector<Link> m_links; // the new nodes, in the order made
    std::vector<Tile> m_tiles; // the bottom tiles to paint
    bool m_prepared = false;
};

} // namespace

// ---- the model's painting methods

void TilvexNode::SetImage(const ResDIB& srcImg, const Rect2i& bdRect, const Rect2i& updateRect, ITilePaintSink* sink)
{
    TilePaint paint(srcImg, bdRect, updateRect, sink);
    paint.Prepare(this, bdRect, updateRect);
    paint.Paint();
}

void Tilvex::SetImage(const ResDIB& srcImg, const Rect2i& bdRect, const Rect2i& updateRect)
{
    TilvexNode* root = GetRootNode();
    if (!root) {
        root = NewTilvexNode();
        SetRootNode(root);
    }
    root->SetImage(srcImg, bdRect, updateRect);
}

void Tilvex::SetImage2(const ResDIB& srcImg)
{
    const int32_t d = TilvexDepthForSize(srcImg.GetWidth(), srcImg.GetHeight());
    {
        TraceStream t;
        t << "h = " << d << "\n";
    }
    CreateFullTree(d);
    const int64_t W = NodeSideInPixels(d, 1);
    {
        TraceStream t;
        t << "w = " << static_cast<long long>(W) << "\n";
    }
    if (W > INT32_MAX) ThrowVornException("The image is too large for 32-bit tile coordinates");
    ModelTransaction txn;
    TilvexNode* root = GetRootNode();
    if (!root) throw DerefNullPrefException();
    root->SetImage(srcImg, Rect2i(0, 0, int32_t(W), int32_t(W)), Rect2i(0, 0, srcImg.GetWidth(), srcImg.GetHeight()));
}

} // namespace vorn

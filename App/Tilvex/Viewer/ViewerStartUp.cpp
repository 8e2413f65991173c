#include "Tilvex/Viewer/ViewerStartUp.h"
#include "Tilvex/WindowLayer/FrameworkWindowClass.h"
#include "Tilvex/WindowLayer/GuiTypes.h"
#include "Tilvex/WindowLayer/MessageLoop.h"
#include "Tilvex/Model/ModelTransaction.h"
#include "Tilvex/Viewer/FailureReport.h"
#include "Tilvex/Viewer/TileDecoding.h"
#include "Tilvex/Model/TilvexStoreSettings.h"
#include "Tilvex/Model/TileGeometry.h"
#include "Tilvex/Model/TilvexModule.h"
#include "Tilvex/Viewer/TilvexWnd.h"
#include "vnObject/CSpace.h"
#include "vnObject/ObjectModule.h"
#include "vnPersistStore/PSpace.h"
#include "vnPersistStore/PersistModule.h"
#include "vnPersistStore/PersistStore.h"
#include "vnPersistStore/PersistStoreTxn.h"
#include "vnPersistStore/SpaceOperations.h"
#include "vnWindows/WindowSystem.h"
#include "vnReflection/CoreModule.h"
#include "vnReflection/XTarget.h"
#include "vnWindows/WindowModule.h"
#include "vnUtils/Trace.h"
#include <algorithm>
#include <string>

using namespace vorn;

namespace {

// Everything the run owns, undone in reverse order of making.
struct ViewerSession {
    PersistStore* m_store = nullptr;
    PSpace* m_space = nullptr;
    PSpace* m_savedP = nullptr;
    CSpace* m_savedC = nullptr;
    bool m_slotsSet = false;
    IThreadPool* m_pool = nullptr;

    void Open(const xstring& path)
    {
        const PersistStoreSettings settings = TilvexStoreSettings();
        m_store = OpenPersistStore(std::string(path.data(), path.size()).c_str(), OM_OPEN_ALWAYS, &settings);
        m_space = OpenPSpace(m_store, "P", nullptr);
        m_savedP = GetThreadPSpace();
        m_savedC = GetThreadCSpace();
        m_slotsSet = true;
        SetThreadPSpace(m_space);
        SetThreadCSpace(m_space->GetCSpace());
        WriteTraceText(xstring("Default Eviction threshold = ") + xstring(std::to_string(GetEvictionThreshold()).c_str()) + xstring("\n"));
        SetEvictionThreshold(0x800000);
        WriteTraceText(xstring("Eviction threshold = ") + xstring(std::to_string(GetEvictionThreshold()).c_str()) + xstring("\n"));
        WriteTraceText(xstring("Time per GC = ") + xstring(std::to_string(GetMilliSecsPerGc()).c_str()) + xstring("\n"));
    }

    // Undoes what was made, each step whatever the others did: a failure while closing is
    // reported (nothing is allocated for that) and the next step runs. A space whose
    // close failed is left to the store's close, which writes what it still holds or
    // says why it cannot.
    void Close() noexcept
    {
        FailureText failure;
        try {
            StopTileDecoding();
        } catch (...) {
            failure.SetFromCurrentException("stopping the tile decoding");
            ReportFailure(failure);
        }
        delete m_pool;
        m_pool = nullptr;
        if (m_space) {
            try {
                m_store->ClosePSpace(m_space);
            } catch (...) {
                failure.SetFromCurrentException("closing the image");
                ReportFailure(failure);
            }
            m_space = nullptr;
        }
        if (m_slotsSet) {
            SetThreadPSpace(m_savedP);
            SetThreadCSpace(m_savedC);
            m_slotsSet = false;
        }
        if (m_store) {
            try {
                m_store->Close();
            } catch (...) {
                failure.SetFromCurrentException("closing the store");
                ReportFailure(failure);
            }
            m_store = nullptr;
        }
    }
};

} // namespace

void RegisterViewerModule()
{
    static bool done = false;
    if (done) return;
    done = true;
    static const int32_t rows[] = {-1};
    static const dsTargetConfig config[] = {{"Release 0.0", 0x180807D8u, rows}};
    static const dsTarget target{"Vorn/App/Tilvex", 0, nullptr, 1, config};
    XTarget* existing = GetProgramModule();
    XTarget& module = existing ? *existing : CreateProgramModule(target);
    RegisterObjectSpaceModule(module);
    RegisterPersistModule(module);
    RegisterGeometryReflection(module);
    InitUtilsModuleReflection(module);
    RegisterGuiModuleReflection(module);
    InitTilvexModule(module);
    InitImageModuleReflection(module);
    const ReflectedItemEntry palette = PaletteChannelCalculatorEntry();
    RegisterReflectedItemsOnce(module, ReflectedItemTable{&palette, 1});
}

xstring JoinCommandLine(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return xstring(line.c_str());
}

xstring StorePathOf(const xstring& commandLine)
{
    std::string s(commandLine.data(), commandLine.size());
    if (s.size() > 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return xstring(s.c_str());
}

namespace {

// The run up to the end of its message loop; what it made is in session, what it was
// doing in *doing (for a memory failure's message).
int32_t RunUntilTheWindowIsGone(const xstring& commandLine, ViewerSession& session, const char** doing)
{
    if (commandLine.empty()) {
        ShowPlatformErrorBox("Command line required");
        return -1;
    }
    *doing = "opening the store";
    session.Open(StorePathOf(commandLine));
    Tilvex* root = Tilvex::FromPersistable(IPersistablePtr::FromAny(BootstrapPSpaceRoot(Tilvex::GetClassRecord(), "R")));
    if (root == nullptr) throw DeserialisationException(xstring("the root \"R\" is not a vorn::Tilvex"));
    *doing = "starting the tile decoding";
    session.m_pool = CreateThreadPool(4);
    StartTileDecoding(session.m_pool->CreateTaskExecuter());
    *doing = "creating the window";
    int32_t height = 0;
    {
        ModelTransaction txn;
        height = root->GetHeight();
    }
    // A stored height whose image side would not fit 32 bits is damage.
    if (height > 23) throw DeserialisationException(xstring("the stored pyramid is too high to show"));
    // The image's side is its root tile's; a new image (height 0) shows one tile. The
    // window is made outside the transaction: no call into the window library runs
    // while one is open, so that the end of a run whose display was lost (which closes
    // the store from inside the library) finds none.
    TilvexWnd* const window = CreateViewerWindow(root, int32_t(NodeSideInPixels(std::max(height, 1), 1)));
    *doing = "showing the image";
    if (window != nullptr) {
        MSG msg;
        while (GetMessageW(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // A window still open (the loop ended with WM_QUIT) is destroyed as a closed one is,
    // while the space that holds its object is still open.
    *doing = "closing the window";
    DestroyAllWindows();
    return 1;
}

// The run's session while it runs, for the end of a run that lost its display.
ViewerSession* g_session = nullptr;

// On the main thread, inside the window library, when the display was lost: the store
// is closed (the window system is not used again; the process then ends with status 1).
void CloseSessionWithoutDisplay()
{
    if (g_session) g_session->Close();
}

} // namespace

int32_t RunViewer(const xstring& commandLine) noexcept
{
    ViewerSession session;
    // The session is the display-lost end's while this run lasts, whichever way it ends.
    struct SessionForDisplayLoss {
        explicit SessionForDisplayLoss(ViewerSession* s) noexcept
        {
            g_session = s;
            SetDisplayLostHandler(&CloseSessionWithoutDisplay);
        }
        ~SessionForDisplayLoss()
        {
            SetDisplayLostHandler(nullptr);
            g_session = nullptr;
        }
    } forDisplayLoss(&session);
    FailureText failure;
    const char* doing = "starting";
    int32_t status = 1;
    bool windowSystem = false;
    try {
        RegisterViewerModule();
        // Registration starts the window system and says on standard error why it could
        // not: a viewer with nothing to show on has failed.
        if (RegisterFrameworkWindowClass(nullptr) == 0) return -1;
        windowSystem = true;
        status = RunUntilTheWindowIsGone(commandLine, session, &doing);
    } catch (...) {
        failure.SetFromCurrentException(doing);
        status = 1;
    }
    ReportFailure(failure);
    // The end: each step runs whatever the ones before did, and none of them allocates
    // what it needs to go on. The windows go while the space that holds their objects
    // is still open; the window system stops only after the store is closed (its end
    // may still meet X errors); then the run waits for its error boxes to be closed (a
    // stop signal takes them down).
    try {
        DestroyAllWindows();
    } catch (...) {
        failure.SetFromCurrentException("closing the window");
        ReportFailure(failure);
    }
    session.Close();
    if (windowSystem || IsWindowSystemStarted()) {
        StopWindowSystem();
        WaitPlatformErrorBoxes();
    }
    return status;
}

int ViewerMain(int argc, char** argv) noexcept
{
    int32_t status = 1;
    try {
        status = RunViewer(JoinCommandLine(argc, argv));
    } catch (...) { // the command line could not be read
        FailureText failure;
        failure.SetFromCurrentException("reading the command line");
        ReportFailure(failure);
    }
    return status == -1 ? 255 : status;
}

/*
 * Forwards every window call to the PlatformWindowSystem table set by InstallPlatformWindowSystem,
 * so a program without one links none of the window library. With no table installed,
 * StartWindowSystem and CreatePlatformWindow fail with a reason, queries answer false, 0, -1, ""
 * or an empty list, and error boxes only reach standard error. The error-box switch is the one
 * setting kept here rather than in the table.
 */
#include "vnPlatform/Window.h"
#include <atomic>
#include <cstdio>

namespace vorn {

namespace {

// Null until a window system installs itself; the forwarders test it, except the ones that take a
// window, which can only exist once a system made it.
const PlatformWindowSystem* g_system = nullptr;
// Atomic so the setting can be flipped by EnablePlatformErrorBoxes while ShowPlatformErrorBox
// reads it; starts enabled.
std::atomic<bool> g_boxesEnabled{true};
void (*g_stopHandler)() = nullptr;
// Atomic, unlike the stop handler, so setting and reading the handler from different threads is
// well defined.
std::atomic<void (*)()> g_displayLostHandler{nullptr};

} // namespace

void InstallPlatformWindowSystem(const PlatformWindowSystem* system) { g_system = system; }

bool StartWindowSystem(std::string* error)
{
    if (g_system) return g_system->StartWindowSystem(error);
    *error = "No window system: this program is built without one";
    return false;
}

bool IsWindowSystemStarted() { return g_system && g_system->IsWindowSystemStarted(); }
const char* GetWindowSystemDriver() { return g_system ? g_system->GetWindowSystemDriver() : ""; }

void StopWindowSystem()
{
    // Returns early when nothing was started, so the stop handler never runs without a live system
    // to destroy its windows on.
    if (!g_system || !g_system->IsWindowSystemStarted()) return;
    // Runs the handler before the system stops, so windows let go of their contexts while it still
    // runs; anything it throws is swallowed to keep this call from throwing, and the system is
    // stopped all the same.
    try {
        if (g_stopHandler) g_stopHandler();
    } catch (...) {
    }
    g_system->StopWindowSystem();
}

void SetWindowSystemStopHandler(void (*handler)()) { g_stopHandler = handler; }
void SetDisplayLostHandler(void (*handler)()) { g_displayLostHandler.store(handler); }
void (*GetDisplayLostHandler())() { return g_displayLostHandler.load(); }

// Without a window system no window is ever made, so the calls on windows below only
// ever reach one.

PlatformWindow* CreatePlatformWindow(const char* title, int32_t x, int32_t y, int32_t width, int32_t height,
                                     std::string* error)
{
    if (g_system) return g_system->CreatePlatformWindow(title, x, y, width, height, error);
    *error = "No window system: this program is built without one";
    return nullptr;
}

void DestroyPlatformWindow(PlatformWindow* window) { g_system->DestroyPlatformWindow(window); }
bool IsPlatformWindow(const PlatformWindow* window) { return g_system && g_system->IsPlatformWindow(window); }

std::vector<PlatformWindow*> GetPlatformWindows()
{
    return g_system ? g_system->GetPlatformWindows() : std::vector<PlatformWindow*>();
}

int32_t CopyPlatformWindows(PlatformWindow** out, int32_t max)
{
    return g_system ? g_system->CopyPlatformWindows(out, max) : 0;
}

void SetPlatformWindowData(PlatformWindow* window, void* data) { g_system->SetPlatformWindowData(window, data); }
void* GetPlatformWindowData(const PlatformWindow* window) { return g_system->GetPlatformWindowData(window); }
bool ShowPlatformWindow(PlatformWindow* window) { return g_system->ShowPlatformWindow(window); }
bool IsPlatformWindowVisible(PlatformWindow* window) { return g_system->IsPlatformWindowVisible(window); }

void GetPlatformClientSize(PlatformWindow* window, int32_t* width, int32_t* height)
{
    g_system->GetPlatformClientSize(window, width, height);
}

void GetPlatformClientOrigin(PlatformWindow* window, int32_t* x, int32_t* y)
{
    g_system->GetPlatformClientOrigin(window, x, y);
}

void SetPlatformClientPlacement(PlatformWindow* window, int32_t x, int32_t y, int32_t width, int32_t height)
{
    g_system->SetPlatformClientPlacement(window, x, y, width, height);
}

bool IsPlatformWindowBordered(PlatformWindow* window) { return g_system->IsPlatformWindowBordered(window); }
void SetPlatformWindowBordered(PlatformWindow* window, bool bordered) { g_system->SetPlatformWindowBordered(window, bordered); }
void SetPlatformWindowOnTop(PlatformWindow* window, bool onTop) { g_system->SetPlatformWindowOnTop(window, onTop); }

void GetPlatformDesktopSize(PlatformWindow* window, int32_t* width, int32_t* height)
{
    // Without a system the desktop size reads 0 x 0, never left unset.
    if (g_system) {
        g_system->GetPlatformDesktopSize(window, width, height);
    } else {
        *width = 0;
        *height = 0;
    }
}

// The && short-circuit makes this false, nothing done, when no system is installed.
bool RequestPlatformRepaint(PlatformWindow* window) { return g_system && g_system->RequestPlatformRepaint(window); }
bool TakePlatformRepaint(PlatformWindow* window) { return g_system->TakePlatformRepaint(window); }

bool WaitPlatformEvent(PlatformEvent* event, int32_t timeoutMs)
{
    return g_system && g_system->WaitPlatformEvent(event, timeoutMs);
}

void WakePlatformEventLoop()
{
    if (g_system) g_system->WakePlatformEventLoop();
}

void PostPlatformQuit()
{
    if (g_system) g_system->PostPlatformQuit();
}

void SetPlatformCursor(EPlatformCursor cursor)
{
    if (g_system) g_system->SetPlatformCursor(cursor);
}

bool CapturePlatformMouse(bool on) { return g_system && g_system->CapturePlatformMouse(on); }

void ShowPlatformErrorBox(const char* text)
{
    // Standard error gets the text first and is flushed at once, whether or not a box follows, so
    // the message is never lost.
    std::fprintf(stderr, "%s\n", text);
    std::fflush(stderr);
    // The box is shown only when a system exists and boxes are enabled; the table's entry only
    // shows the box.
    if (g_system && g_boxesEnabled.load()) g_system->ShowPlatformErrorBox(text);
}

void WaitPlatformErrorBoxes()
{
    if (g_system) g_system->WaitPlatformErrorBoxes();
}

// exchange stores the new setting and returns the old one in one step.
bool EnablePlatformErrorBoxes(bool enable) { return g_boxesEnabled.exchange(enable); }

int32_t ChooseGlPixelFormat(const GlPixelFormat* formats, int32_t count)
{
    // -1 is the same answer as "no format works" when there is no system.
    return g_system ? g_system->ChooseGlPixelFormat(formats, count) : -1;
}

bool SetGlPixelFormat(const GlPixelFormat& format) { return g_system && g_system->SetGlPixelFormat(format); }

PlatformGlContext* CreatePlatformGlContext(PlatformWindow* window, PlatformGlContext* share, std::string* error)
{
    return g_system->CreatePlatformGlContext(window, share, error);
}

void DeletePlatformGlContext(PlatformGlContext* context) { g_system->DeletePlatformGlContext(context); }
bool MakePlatformGlCurrent(PlatformWindow* window, PlatformGlContext* context)
{
    return g_system && g_system->MakePlatformGlCurrent(window, context);
}
void SwapPlatformWindow(PlatformWindow* window) { g_system->SwapPlatformWindow(window); }

} // namespace vorn

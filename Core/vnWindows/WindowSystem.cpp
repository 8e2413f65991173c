#include "vnWindows/WindowSystem.h"
#include "vnPlatform/Window.h"
#include <algorithm>
#include <exception>
#include <iterator>

namespace vorn {

namespace {

WNDPROC g_classProcedure = nullptr;
HCURSOR g_cursor = 0;
// Windows inside DestroyWindow (main thread only), so that a handler that destroys
// its window again while it is being destroyed changes nothing. Fixed storage: the
// destruction of windows is part of every end, and allocates nothing.
HWND g_destroying[16];
int g_numDestroying = 0;

bool IsBeingDestroyed(HWND hwnd)
{
    return std::find(g_destroying, g_destroying + g_numDestroying, hwnd) != g_destroying + g_numDestroying;
}

// Stopping the window system destroys the windows still open as DestroyWindow does:
// their objects hear of it and let go of what they hold (an OpenGL window its context).
[[maybe_unused]] const bool g_stopHandlerInstalled = (SetWindowSystemStopHandler(&DestroyAllWindows), true);

} // namespace

void DestroyAllWindows()
{
    std::exception_ptr failure;
    PlatformWindow* windows[16];
    for (;;) {
        // Windows already being destroyed (a handler that ends the program) finish that
        // themselves.
        int32_t n = CopyPlatformWindows(windows, int32_t(std::size(windows)));
        int32_t destroyed = 0;
        for (int32_t i = 0; i < n; ++i) {
            try {
                destroyed += DestroyWindow(windows[i]) ? 1 : 0;
            } catch (...) {
                ++destroyed;
                if (!failure) failure = std::current_exception();
            }
        }
        if (destroyed == 0) break;
    }
    if (failure) std::rethrow_exception(failure);
}

void SetWindowClassProcedure(WNDPROC proc) { g_classProcedure = proc; }
WNDPROC GetWindowClassProcedure() { return g_classProcedure; }

LRESULT SendMessageW(HWND hwnd, uint32_t msg, WPARAM wParam, LPARAM lParam)
{
    if (!g_classProcedure || !IsWindow(hwnd)) return 0;
    return g_classProcedure(hwnd, msg, wParam, lParam);
}

LRESULT DefWindowProcW(HWND hwnd, uint32_t msg, WPARAM, LPARAM)
{
    if (msg == WM_CLOSE) DestroyWindow(hwnd);
    return 0;
}

bool IsWindow(HWND hwnd) { return hwnd && IsPlatformWindow(hwnd); }

bool DestroyWindow(HWND hwnd)
{
    if (!IsWindow(hwnd) || IsBeingDestroyed(hwnd)) return false;
    if (g_numDestroying == int(std::size(g_destroying))) return false; // handlers nested that deep destroy nothing more
    g_destroying[g_numDestroying++] = hwnd;
    // The window goes whatever its handlers do; the first failure of theirs is passed on
    // once it has gone.
    std::exception_ptr failure;
    try {
        SendMessageW(hwnd, WM_DESTROY, 0, 0);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        SendMessageW(hwnd, WM_NCDESTROY, 0, 0);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    // The object may be gone now (WM_NCDESTROY deletes it): the window forgets it.
    SetPlatformWindowData(hwnd, nullptr);
    DestroyPlatformWindow(hwnd);
    *std::find(g_destroying, g_destroying + g_numDestroying, hwnd) = g_destroying[g_numDestroying - 1];
    --g_numDestroying;
    if (failure) std::rethrow_exception(failure);
    return true;
}

intptr_t SetWindowLongPtrW(HWND hwnd, int32_t index, intptr_t value)
{
    if (index != 0 || !IsWindow(hwnd)) return 0;
    const intptr_t old = reinterpret_cast<intptr_t>(GetPlatformWindowData(hwnd));
    SetPlatformWindowData(hwnd, reinterpret_cast<void*>(value));
    return old;
}

intptr_t GetWindowLongPtrW(HWND hwnd, int32_t index)
{
    if (index != 0 || !IsWindow(hwnd)) return 0;
    return reinterpret_cast<intptr_t>(GetPlatformWindowData(hwnd));
}

bool GetClientRect(HWND hwnd, Rect2i* rect)
{
    if (!IsWindow(hwnd)) return false;
    int32_t w = 0, h = 0;
    GetPlatformClientSize(hwnd, &w, &h);
    *rect = Rect2i(0, 0, w, h);
    return true;
}

bool ScreenToClient(HWND hwnd, Point2i* point)
{
    if (!IsWindow(hwnd)) return false;
    int32_t x = 0, y = 0;
    GetPlatformClientOrigin(hwnd, &x, &y);
    point->x -= x;
    point->y -= y;
    return true;
}

bool ClientToScreen(HWND hwnd, Point2i* point)
{
    if (!IsWindow(hwnd)) return false;
    int32_t x = 0, y = 0;
    GetPlatformClientOrigin(hwnd, &x, &y);
    point->x += x;
    point->y += y;
    return true;
}

bool InvalidateRect(HWND hwnd) { return hwnd && RequestPlatformRepaint(hwnd); }

HCURSOR LoadCursorW(void*, uintptr_t id) { return id; }

HCURSOR SetCursor(HCURSOR cursor)
{
    const HCURSOR prev = g_cursor;
    g_cursor = cursor;
    if (IsWindowSystemStarted())
        SetPlatformCursor(cursor == IDC_HAND ? PCURSOR_HAND : cursor == IDC_SIZEALL ? PCURSOR_SIZEALL : PCURSOR_ARROW);
    return prev;
}

} // namespace vorn

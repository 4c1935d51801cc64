#pragma once
// An X server of the test's own (Xvfb) and a look at its top-level windows,
// for a program whose boxes must really be shown to be seen. Xlib stays in
// virtual_display.cpp: its macros (None, Bool, Status ...) clash with other code.

#include "e2e_support.h"

#include <memory>
#include <set>

namespace e2e {

class VirtualDisplay {
public:
    /// Starts Xvfb with its output in `workDir`; throws when it does not come up.
    explicit VirtualDisplay(const fs::path& workDir);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    /// The DISPLAY value, e.g. ":3".
    std::string name() const { return name_; }

    struct Window {
        std::string title;           // _NET_WM_NAME
        std::set<std::string> types; // _NET_WM_WINDOW_TYPE atom names
        std::size_t redPixels = 0;   // strongly red ones, as a stop icon has
        int width = 0, height = 0;
    };

    /// The top-level windows that are mapped now.
    std::vector<Window> visibleWindows();

private:
    struct Connection;
    fs::path output_;
    Process server_;
    std::string name_;
    std::unique_ptr<Connection> connection_;
};

} // namespace e2e

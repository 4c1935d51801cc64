/*
 * Starts a private Xvfb with -displayfd 1, so that once it accepts clients it writes its display
 * number on standard output, which goes to xvfb.out in the work directory. The constructor polls
 * that file until a finished line of digits appears or the server exits, then opens an Xlib
 * connection on ":N" and keeps it in Connection. That struct holds the Display pointer, so Xlib
 * types stay out of the header. visibleWindows walks the root window's children and keeps only the
 * viewable ones. For each it reports the UTF-8 title, the window-type atom names, the size and a
 * count of strongly red pixels.
 */
#include "virtual_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cctype>

namespace e2e {

// Owns the Xlib connection; it is closed only when XOpenDisplay succeeded, so a constructor that
// throws leaves nothing open.
struct VirtualDisplay::Connection {
    ::Display* display = nullptr;
    ~Connection()
    {
        if (display)
            ::XCloseDisplay(display);
    }
};

namespace {

// The display number that -displayfd writes once the server accepts clients:
// the line of digits among the server's messages.
std::string displayNumber(const std::string& output)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // A line read at end of stream has no newline yet, so Xvfb may still be writing it: a
        // partial "1" of "12" would otherwise be taken as display 1.
        if (lines.eof())
            break; // not ended yet
        // Only a non-empty, all-digit line counts; the server's other messages contain letters or
        // punctuation.
        if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return line;
    }
    return {};
}

// A property's items; empty when the window has none of that type.
template <typename Item>
std::vector<Item> property(::Display* display, ::Window window, const char* name, ::Atom type)
{
    std::vector<Item> items;
    ::Atom actualType = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for up to 4096 32-bit units of the property of the requested type, without deleting it;
    // a failed call or no data yields an empty vector.
    if (::XGetWindowProperty(display, window, ::XInternAtom(display, name, False), 0, 4096, False, type,
                             &actualType, &format, &count, &after, &data) == Success && data) {
        // Items are copied only when the stored type matches; count is in items, and Xlib hands
        // format-32 data over as longs.
        if (actualType == type) {
            const auto* first = reinterpret_cast<const Item*>(data);
            items.assign(first, first + count);
        }
        ::XFree(data);
    }
    return items;
}

// Counts the window's pixels whose red channel dominates: a stop icon is a
// red disc, while a plain message box is grey with black text.
std::size_t countRedPixels(::Display* display, ::Window window, const XWindowAttributes& attributes)
{
    // Grabs the whole window in ZPixmap form; a window whose image cannot be read counts as having
    // no red pixels.
    XImage* image = ::XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    // Shifts pixel and mask right to the mask's lowest set bit, then scales to 0..255: with
    // red_mask 0xFF0000 and pixel 0xC81E1E, red is 200 and green and blue are 30, so the pixel
    // counts.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        // Guards the shift loop, which would never end on a zero mask.
        if (!mask)
            return 0ul;
        while (!(mask & 1)) {
            mask >>= 1;
            pixel >>= 1;
        }
        return (pixel & mask) * 255 / mask;
    };
    std::size_t red = 0;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const auto r = channel(pixel, image->red_mask), g = channel(pixel, image->green_mask),
                       b = channel(pixel, image->blue_mask);
            // The comparison yields 0 or 1, so each pixel with red at least 150 and green and blue
            // at most 90 adds one.
            red += r >= 150 && g <= 90 && b <= 90;
        }
    XDestroyImage(image);
    return red;
}

} // namespace

// output_ is declared before server_, so the file path exists before Process is built with it.
VirtualDisplay::VirtualDisplay(const fs::path& workDir)
    : output_(workDir / "xvfb.out"),
      server_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"}, workDir,
              output_, {}),
      connection_(std::make_unique<Connection>())
{
    // Stops waiting early when the server dies, so the error below can quote its messages instead
    // of waiting out the 60 seconds.
    waitFor([&] { return !displayNumber(readFile(output_)).empty() || !server_.running(); }, 60s);
    const std::string number = displayNumber(readFile(output_));
    if (number.empty())
        throw std::runtime_error("Xvfb did not start: " + readFile(output_));
    name_ = ":" + number;
    connection_->display = ::XOpenDisplay(name_.c_str());
    if (!connection_->display)
        throw std::runtime_error("cannot open display " + name_);
}

VirtualDisplay::~VirtualDisplay()
{
    // server_ is destroyed only after this body, so XCloseDisplay still reaches a live server.
    connection_.reset(); // before the server goes
}

std::vector<VirtualDisplay::Window> VirtualDisplay::visibleWindows()
{
    ::Display* display = connection_->display;
    std::vector<Window> found;
    ::Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    // On failure, returns an empty list; children is not allocated then.
    if (!::XQueryTree(display, root, &root, &parent, &children, &count))
        return found;
    const ::Atom utf8 = ::XInternAtom(display, "UTF8_STRING", False);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        // Skips windows whose attributes cannot be read and those not viewable, such as unmapped
        // windows or those with an unmapped ancestor.
        if (!::XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Window window;
        const auto title = property<char>(display, children[i], "_NET_WM_NAME", utf8);
        window.title.assign(title.begin(), title.end());
        // 32-bit properties come as longs.
        for (const long atom : property<long>(display, children[i], "_NET_WM_WINDOW_TYPE", XA_ATOM)) {
            // Atom names come back allocated by Xlib and are freed with XFree after being copied
            // into the set.
            if (char* atomName = ::XGetAtomName(display, static_cast<::Atom>(atom))) {
                window.types.insert(atomName);
                ::XFree(atomName);
            }
        }
        window.redPixels = countRedPixels(display, children[i], attributes);
        window.width = attributes.width;
        window.height = attributes.height;
        found.push_back(std::move(window));
    }
    // The children array from XQueryTree is Xlib memory and must be freed with XFree.
    if (children)
        ::XFree(children);
    return found;
}

} // namespace e2e

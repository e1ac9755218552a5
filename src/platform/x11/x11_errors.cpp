#include "platform/x11/x11_errors.hpp"

#include <fcntl.h>

#include <deque>
#include <map>
#include <mutex>

// Xlib's extension interface (XESetWireToError, the wire form of an error)
// last: it defines min and max as macros.
#include <X11/Xlibint.h>

namespace velnara::platform::x11 {
namespace {

// An error nobody asks about (a window that went away between two calls)
// stays recorded until the next sync; this many are kept per connection.
constexpr std::size_t kept_errors = 64;

struct Registry {
    std::mutex mutex;  // guards errors
    std::map<Display*, std::deque<ProtocolError>> errors;
};

Registry& registry() {
    // Never destroyed: a connection may be closed by a static's destructor.
    static Registry* instance = new Registry;
    return *instance;
}

// Called by Xlib for every error on a connection of ours, with the
// connection locked; false keeps it from every error handler.
Bool record_error(Display* display, XErrorEvent* error, xError*) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.errors.find(display);
    if (it != r.errors.end()) {
        if (it->second.size() == kept_errors)
            it->second.pop_front();
        it->second.push_back(ProtocolError{error->serial, error->error_code, error->request_code,
                                           error->minor_code});
    }
    return False;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
    if (!display)
        return;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.errors.erase(display);
    }
    XCloseDisplay(display);
}

DisplayPtr open_display(const char* name) {
    // Our connections are used from several threads (one at a time each);
    // Xlib's own locks must be on before the first connection.
    static std::once_flag threads;
    std::call_once(threads, [] { XInitThreads(); });
    Display* display = XOpenDisplay(name && *name ? name : nullptr);
    if (!display)
        return nullptr;
    fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.errors[display];
    }
    // Error codes 1-127 are the core protocol's, 128-255 the extensions'.
    for (int code = 1; code < 256; ++code)
        XESetWireToError(display, code, record_error);
    return DisplayPtr(display);
}

unsigned long next_serial(Display* display) {
    return NextRequest(display);
}

std::optional<ProtocolError> sync_errors(Display* display, unsigned long first_serial) {
    XSync(display, False);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.errors.find(display);
    if (it == r.errors.end())
        return std::nullopt;
    std::optional<ProtocolError> first;
    for (const ProtocolError& error : it->second) {
        if (error.serial >= first_serial) {
            first = error;
            break;
        }
    }
    it->second.clear();
    return first;
}

}  // namespace velnara::platform::x11

/*
 * Turns Xlib's replies into values the caller owns, freeing Xlib's buffers on the way. Properties
 * are read in chunks and joined, and a single number goes through the same read. Nothing here
 * takes a lock, so callers that share a connection must hold theirs around each call.
 */
#include "capture/desktop/x11/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
#include <sys/types.h>

namespace velnara::desktop::x11 {

DisplayPtr open_display() {
    return platform::x11::open_display();
}

Atom atom(Display* display, const char* name) {
    return XInternAtom(display, name, False);
}

std::string atom_name(Display* display, Atom value) {
    if (value == None)
        return {};
    char* name = XGetAtomName(display, value);
    if (!name)
        return {};
    std::string out(name);
    XFree(name);
    return out;
}

std::optional<Property> read_property(Display* display, Window window, Atom property, Atom type,
                                      bool remove) {
    Property out;
    long offset = 0;  // in 32-bit units, as the protocol counts
    for (;;) {
        Atom actual_type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Counted in 32-bit units, so one round asks for 4 MiB: a 10 MiB property of bytes takes
        // three rounds, at offsets 0, 1048576 and 2097152.
        const long chunk = 1 << 20;
        if (XGetWindowProperty(display, window, property, offset, chunk, False, type, &actual_type,
                               &format, &count, &after, &data) != Success) {
            return std::nullopt;
        }
        // The property does not exist. One that exists but is empty still yields a Property, with
        // nothing in it.
        if (actual_type == None) {
            if (data)
                XFree(data);
            return std::nullopt;
        }
        out.type = actual_type;
        out.format = format;
        if (format == 8) {
            out.bytes.insert(out.bytes.end(), data, data + count);
            offset += static_cast<long>(count / 4);
        } else if (format == 16) {
            // Items of 16 bits go into bytes too, two bytes each in this machine's order.
            const auto* units = reinterpret_cast<const unsigned char*>(data);
            out.bytes.insert(out.bytes.end(), units, units + count * sizeof(short));
            offset += static_cast<long>(count / 2);
        } else if (format == 32) {
            // Xlib stores each item in a long, 8 bytes on 64-bit Linux, but the offset counts the
            // protocol's 4-byte units and so advances by one per item.
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.items.insert(out.items.end(), items, items + count);
            offset += static_cast<long>(count);
        }
        if (data)
            XFree(data);
        if (after == 0)
            break;
        // An 8-bit property read in the middle of a 32-bit unit would repeat
        // bytes; items of 8 bits always come in whole units except the last.
    }
    // Only once the whole value is read: in an incremental transfer the deletion is what asks the
    // sender for the next piece.
    if (remove)
        XDeleteProperty(display, window, property);
    return out;
}

std::optional<unsigned long> read_cardinal(Display* display, Window window, const char* name) {
    auto property = read_property(display, window, atom(display, name), XA_CARDINAL);
    // A property of 8 or 16-bit items fills bytes and leaves items empty, so it gives none as
    // well.
    if (!property || property->items.empty())
        return std::nullopt;
    return property->items.front();
}

desktop::ProcessId server_process_of(Display* display, Window window) {
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    desktop::ProcessId found = 0;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
        for (long i = 0; i < count; ++i) {
            if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
                const pid_t pid = XResGetClientPid(&values[i]);
                // Xlib answers -1 when an entry holds no usable process id; such an entry must not
                // replace the 0 that means unknown.
                if (pid > 0)
                    found = static_cast<desktop::ProcessId>(pid);
            }
        }
        XResClientIdsDestroy(count, values);
    }
    return found;
}

}  // namespace velnara::desktop::x11

#pragma once
// The clipboard, the global memory its data lives in, and the OLE clipboard.
//
// The clipboard belongs to the thread that opened it until that thread closes
// it. Data handed to set_clipboard_data belongs to the system from then on;
// data read with get_clipboard_data stays the system's and is never freed by
// the reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/desktop/types.hpp"

namespace velnara::desktop {

namespace clipboard_format {
inline constexpr ClipboardFormat text = 1;
inline constexpr ClipboardFormat bitmap = 2;
inline constexpr ClipboardFormat metafile_pict = 3;
inline constexpr ClipboardFormat sylk = 4;
inline constexpr ClipboardFormat dif = 5;
inline constexpr ClipboardFormat tiff = 6;
inline constexpr ClipboardFormat oem_text = 7;
inline constexpr ClipboardFormat dib = 8;
inline constexpr ClipboardFormat palette = 9;
inline constexpr ClipboardFormat pen_data = 10;
inline constexpr ClipboardFormat riff = 11;
inline constexpr ClipboardFormat wave = 12;
inline constexpr ClipboardFormat unicode_text = 13;
inline constexpr ClipboardFormat enh_metafile = 14;
inline constexpr ClipboardFormat hdrop = 15;
inline constexpr ClipboardFormat locale = 16;
inline constexpr ClipboardFormat dibv5 = 17;
inline constexpr ClipboardFormat owner_display = 0x80;
inline constexpr ClipboardFormat dsp_text = 0x81;
inline constexpr ClipboardFormat dsp_bitmap = 0x82;
inline constexpr ClipboardFormat dsp_metafile_pict = 0x83;
inline constexpr ClipboardFormat dsp_enh_metafile = 0x8E;
inline constexpr ClipboardFormat first_registered = 0xC000;
inline constexpr ClipboardFormat last_registered = 0xFFFF;
}  // namespace clipboard_format

struct ClipboardOwner {
    WindowHandle window = 0;
    ServerTime since = 0;
    friend bool operator==(const ClipboardOwner&, const ClipboardOwner&) = default;
};

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // SetLastError(0) then OpenClipboard; `owner` may be 0.
    virtual Win32Result<void> open_clipboard(WindowHandle owner) = 0;
    virtual Win32Result<void> close_clipboard() = 0;
    virtual Win32Result<void> empty_clipboard() = 0;
    // EnumClipboardFormats: the format after `previous` (0 starts), 0 at the
    // end. An error is an end with a non-zero last error.
    virtual Win32Result<ClipboardFormat> enum_clipboard_formats(ClipboardFormat previous) = 0;
    // CountClipboardFormats; 0 with a zero last error is an empty clipboard.
    virtual Win32Result<std::int32_t> count_clipboard_formats() = 0;
    // GetClipboardFormatNameW into `buffer_units` units: the units copied (none
    // when the name cannot be read).
    virtual std::u16string get_clipboard_format_name(ClipboardFormat format,
                                                     std::int32_t buffer_units) = 0;
    virtual Win32Result<bool> is_clipboard_format_available(ClipboardFormat format) = 0;
    // GetClipboardData; an error for a null handle.
    virtual Win32Result<GlobalHandle> get_clipboard_data(ClipboardFormat format) = 0;
    // SetClipboardData; on success the block is the system's.
    virtual Win32Result<GlobalHandle> set_clipboard_data(ClipboardFormat format,
                                                         GlobalHandle data) = 0;
    virtual std::uint32_t get_clipboard_sequence_number() = 0;
    // GetClipboardOwner: the window that put the clipboard's content there
    // (X11: the CLIPBOARD selection's owner window), 0 when nobody owns it,
    // with the server time it took the clipboard with (X11: the time the
    // owner gave with the selection, which toolkits take from the input
    // event that caused the copy); 0 when the desktop cannot tell.
    virtual ClipboardOwner get_clipboard_owner() = 0;
    virtual Win32Result<ClipboardFormat> register_clipboard_format(std::u16string_view name) = 0;

    // The primary selection, where the desktop has one (X11: what the user
    // selected last, held by the application it was selected in). Its
    // owner window, 0 when nobody owns it or the desktop has none.
    virtual WindowHandle get_primary_selection_owner() = 0;
    // Its text; none when the owner does not answer with one.
    virtual std::optional<std::u16string> get_primary_selection_text() = 0;

    // Delayed rendering's notice that a paste was read: how many times the
    // data this process last put on the clipboard has been handed to the
    // process `reader` since it was put there (X11: the requests for it the
    // owner served). A reader whose process the desktop cannot tell counts
    // for every process. The count stays when someone else takes the
    // clipboard, and starts again when we put new data there.
    virtual std::uint32_t get_clipboard_reads(ProcessId reader) = 0;
    // The program is ending: what it holds on the clipboard goes to whatever
    // keeps a clipboard once its owner has gone (X11: the clipboard manager,
    // asked to save every target), within a bounded wait. Nothing happens
    // when the clipboard is not ours or nothing keeps clipboards.
    virtual void hand_over_clipboard_at_exit() = 0;
};

namespace global_alloc_flags {
inline constexpr std::uint32_t moveable = 0x0002;
inline constexpr std::uint32_t zero_init = 0x0040;
}  // namespace global_alloc_flags

class GlobalMemory {
  public:
    virtual ~GlobalMemory() = default;
    virtual Win32Result<GlobalHandle> global_alloc(std::uint32_t flags, std::size_t bytes) = 0;
    // The block's bytes, valid until the matching global_unlock.
    virtual Win32Result<std::byte*> global_lock(GlobalHandle block) = 0;
    virtual Win32Result<void> global_unlock(GlobalHandle block) = 0;
    // GlobalSize; 0 with the last error when the handle is not a block.
    virtual Win32Result<std::size_t> global_size(GlobalHandle block) = 0;
    virtual Win32Result<void> global_free(GlobalHandle block) = 0;
};

// An IDataObject from the OLE clipboard; only ever handed back to it.
class DataObject {
  public:
    virtual ~DataObject() = default;
};
using DataObjectPtr = std::shared_ptr<DataObject>;

// OLE on the calling thread and the OLE clipboard.
class OleClipboard {
  public:
    virtual ~OleClipboard() = default;
    // OleInitialize(NULL): S_OK, S_FALSE or a failure.
    [[nodiscard]] virtual HResult ole_initialize() = 0;
    virtual void ole_uninitialize() = 0;
    // Success with null when no object came back.
    virtual ComResult<DataObjectPtr> ole_get_clipboard() = 0;
    [[nodiscard]] virtual HResult ole_set_clipboard(const DataObjectPtr& object) = 0;
    [[nodiscard]] virtual HResult ole_flush_clipboard() = 0;
};

}  // namespace velnara::desktop

#pragma once
// Reads the tray menu as a menu host sees it: the reply of the exported
// menu's GetLayout, as printed by gdbus and parsed back into a GVariant.

#include <glib.h>

#include <string>
#include <vector>

namespace velnara::testing {

struct MenuEntry {
    int id = 0;
    std::string label;  // "-" for a separator
    bool visible = true;
};

// The top-level entries of a GetLayout reply, top to bottom; `reply` stays the caller's.
inline std::vector<MenuEntry> menu_layout_entries(GVariant* reply) {
    std::vector<MenuEntry> entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry entry;
        g_variant_get_child(child, 0, "i", &entry.id);
        GVariant* properties = g_variant_get_child_value(child, 1);
        const char* text = nullptr;
        if (g_variant_lookup(properties, "type", "&s", &text) && std::string(text) == "separator")
            entry.label = "-";
        else if (g_variant_lookup(properties, "label", "&s", &text))
            entry.label = text;
        gboolean visible = TRUE;
        if (g_variant_lookup(properties, "visible", "b", &visible))
            entry.visible = visible;
        entries.push_back(entry);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return entries;
}

}  // namespace velnara::testing

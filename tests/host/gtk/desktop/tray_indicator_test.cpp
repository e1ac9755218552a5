// The tray item on a private session bus, driven as a tray host drives it:
// with gdbus on com.canonical.dbusmenu and org.kde.StatusNotifierItem. No
// tray host runs, which must not matter. The menu is the shell's own.

#include "host/gtk/desktop/tray_indicator.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "host/gtk/dbusmenu_layout.hpp"
#include "host/headless/headless_host.hpp"
#include "main_loop_support.hpp"
#include "shell/tray.hpp"

namespace velnara::host::gtk {
namespace {

// Options that show the built-in image as a file, whatever the icon theme has
// (the named icon has a test of its own).
TrayOptions icon_file_options() {
    TrayOptions options;
    options.icon_name.clear();
    return options;
}

using namespace std::chrono_literals;
using testing::own_bus_name;
using testing::run_for;
using testing::run_process;
using testing::run_until;
using velnara::testing::MenuEntry;

// The shell's tray entries as the shell builds them, with "Ctrl+Alt+Z"
// registered and automatic capture off (no settings).
std::vector<TrayEntry> shell_entries() {
    host::HeadlessHost headless;
    EXPECT_TRUE(shell::build_tray(headless, std::string("Ctrl+Alt+Z")));
    std::vector<TrayEntry> entries;
    for (const host::TrayItem& item : headless.tray_items())
        entries.push_back(TrayEntry{item.id, item.label, item.separator});
    return entries;
}

class TrayIndicatorTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

    void SetUp() override {
        auto created = TrayIndicator::create(
            shell_entries(), [this](std::string_view id) { chosen.emplace_back(id); },
            [this] { ++icon_activations; }, testing::main_loop_post(), icon_file_options());
        ASSERT_TRUE(created) << created.error().message;
        tray.emplace(std::move(*created));
        run_for(200ms);
    }

    testing::ProcessResult call(const std::string& path, const std::string& method,
                                std::vector<std::string> arguments) {
        std::vector<std::string> argv{"gdbus",         "call", "--session", "--dest", bus_name,
                                      "--object-path", path,   "--method",  method,   "--"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run_process(argv);
    }

    // The exported menu, top to bottom.
    std::vector<MenuEntry> layout() {
        auto result = call(tray->object_path() + "/Menu", "com.canonical.dbusmenu.GetLayout",
                           {"0", "-1", "@as []"});
        EXPECT_EQ(result.status, 0) << result.out;
        GVariant* reply = g_variant_parse(nullptr, result.out.c_str(), nullptr, nullptr, nullptr);
        if (!reply)
            return {};
        std::vector<MenuEntry> entries = velnara::testing::menu_layout_entries(reply);
        g_variant_unref(reply);
        return entries;
    }

    int id_of(const std::string& label) {
        for (const MenuEntry& entry : layout())
            if (entry.label == label)
                return entry.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    }

    std::string item_property(const std::string& name) {
        auto result = call(tray->object_path(), "org.freedesktop.DBus.Properties.Get",
                           {"org.kde.StatusNotifierItem", name});
        EXPECT_EQ(result.status, 0) << result.out;
        GVariant* reply = g_variant_parse(nullptr, result.out.c_str(), nullptr, nullptr, nullptr);
        if (!reply)
            return {};
        GVariant* boxed = g_variant_get_child_value(reply, 0);
        GVariant* value = g_variant_get_variant(boxed);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return text;
    }

    std::string bus_name = own_bus_name();
    std::optional<TrayIndicator> tray;
    std::vector<std::string> chosen;
    int icon_activations = 0;
};

TEST_F(TrayIndicatorTest, ExportsTheNineEntriesTitleAndIcon) {
    std::vector<std::string> labels;
    for (const MenuEntry& entry : layout()) {
        EXPECT_TRUE(entry.visible) << entry.label;
        labels.push_back(entry.label);
    }
    EXPECT_EQ(labels,
              (std::vector<std::string>{"打开 Velnara", "捕获当前选区  Ctrl+Alt+Z", "-", "最近对话",
                                        "历史记录", "设置", "恢复自动捕获", "-", "退出"}));

    EXPECT_EQ(item_property("Title"), "Velnara 划词问答");
    EXPECT_EQ(item_property("Status"), "Active");

    // The icon: a 16 by 16 PNG in a private directory of the runtime directory.
    const std::string icon = tray->icon_path();
    EXPECT_EQ(item_property("IconName"), icon);
    const std::filesystem::path directory = std::filesystem::path(icon).parent_path();
    EXPECT_EQ(directory.parent_path(), std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")));
    struct stat info {};
    ASSERT_EQ(stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    GdkPixbuf* image = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 16);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    // The mark's built-in image, not an empty one.
    EXPECT_NE(default_tray_icon(), TrayIconPixels{});
    g_object_unref(image);

    // Closing withdraws the item and removes the directory.
    tray->close();
    run_for(200ms);
    EXPECT_NE(call(tray->object_path() + "/Menu", "com.canonical.dbusmenu.GetLayout",
                   {"0", "-1", "@as []"})
                  .status,
              0);
    EXPECT_FALSE(std::filesystem::exists(directory));
}

// A theme with the icon: the item carries its name, and no file is written.
TEST_F(TrayIndicatorTest, ShowsTheThemesIconByName) {
    const std::filesystem::path theme_dir =
        std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "tray-test-icons";
    // Laid out as the package installs the mark into the hicolor theme.
    const std::filesystem::path apps = theme_dir / "hicolor" / "16x16" / "apps";
    std::filesystem::create_directories(apps);
    GdkPixbuf* mark = load_app_icon(16);
    ASSERT_NE(mark, nullptr);
    ASSERT_TRUE(
        gdk_pixbuf_save(mark, (apps / "velnara-test-mark.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(mark);
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_dir.c_str());

    const auto runtime_entries = [] {
        std::set<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::getenv("XDG_RUNTIME_DIR")))
            names.insert(entry.path().filename().string());
        return names;
    };
    const std::set<std::string> before = runtime_entries();
    TrayOptions options;
    options.indicator_id = "velnara-named";
    options.icon_name = "velnara-test-mark";
    auto named = TrayIndicator::create(
        {}, [](std::string_view) {}, [] {}, testing::main_loop_post(), options);
    ASSERT_TRUE(named) << named.error().message;
    run_for(200ms);
    EXPECT_EQ(named->icon_name(), "velnara-test-mark");
    EXPECT_EQ(named->icon_path(), "");
    EXPECT_EQ(runtime_entries(), before);
    auto result = call(named->object_path(), "org.freedesktop.DBus.Properties.Get",
                       {"org.kde.StatusNotifierItem", "IconName"});
    EXPECT_NE(result.out.find("'velnara-test-mark'"), std::string::npos) << result.out;
    named->close();
    std::filesystem::remove_all(theme_dir);
}

TEST_F(TrayIndicatorTest, ClickingAnEntryReportsItsIdOnce) {
    const int settings = id_of("设置");
    ASSERT_EQ(call(tray->object_path() + "/Menu", "com.canonical.dbusmenu.Event",
                   {std::to_string(settings), "clicked", "<0>", "0"})
                  .status,
              0);
    ASSERT_TRUE(run_until([&] { return !chosen.empty(); }));
    run_for(300ms);
    EXPECT_EQ(chosen, std::vector<std::string>{"settings"});
    EXPECT_EQ(icon_activations, 0);
}

// A middle click on the icon is the icon's activation, and only that: the
// entry the library would otherwise activate for it is not chosen.
TEST_F(TrayIndicatorTest, SecondaryActivationIsTheIconActivationOnly) {
    auto result =
        call(tray->object_path(), "org.kde.StatusNotifierItem.SecondaryActivate", {"0", "0"});
    ASSERT_EQ(result.status, 0) << "the caller gets its answer";
    ASSERT_TRUE(run_until([&] { return icon_activations == 1; }));
    run_for(300ms);
    EXPECT_EQ(icon_activations, 1);
    EXPECT_TRUE(chosen.empty());
}

TEST_F(TrayIndicatorTest, LabelUpdatesReachTheExportedMenu) {
    ASSERT_TRUE(tray->set_label("capture", "捕获当前选区  Ctrl+Shift+Space"));
    ASSERT_TRUE(tray->set_label("toggle-automatic-capture", "暂停自动捕获"));
    run_for(100ms);
    const std::vector<MenuEntry> entries = layout();
    ASSERT_EQ(entries.size(), 9u);
    EXPECT_EQ(entries[1].label, "捕获当前选区  Ctrl+Shift+Space");
    EXPECT_EQ(entries[6].label, "暂停自动捕获");

    EXPECT_FALSE(tray->set_label("no-such-entry", "x"));
    EXPECT_FALSE(tray->set_label("separator-1", "x"));
    EXPECT_FALSE(tray->set_label("Capture", "x")) << "ids compare byte for byte";
}

}  // namespace
}  // namespace velnara::host::gtk

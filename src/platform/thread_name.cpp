#include "platform/thread_name.hpp"

#include <pthread.h>

#include <map>
#include <mutex>

namespace velnara::platform {
namespace {

struct Registry {
    std::mutex mutex;  // guards names
    std::map<std::thread::id, std::string> names;
};

// Never destroyed: a helper thread left behind (one stuck in another
// application's accessibility call) may end its name scope while the
// process exits, after static objects are gone.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

std::string kernel_thread_name(std::string_view name) {
    if (name.size() <= kernel_thread_name_limit)
        return std::string(name);
    std::size_t cut = kernel_thread_name_limit;
    // Back up to the start of a UTF-8 sequence so the kernel never gets half a character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(name.substr(0, cut));
}

ThreadNameScope::ThreadNameScope(std::string name) : id_(std::this_thread::get_id()) {
    // The kernel name is only for tools; a refusal changes nothing for us.
    pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.names[id_] = std::move(name);
}

ThreadNameScope::~ThreadNameScope() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.names.erase(id_);
}

std::optional<std::string> thread_name(std::thread::id id) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.names.find(id);
    if (it == r.names.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> current_thread_name() {
    return thread_name(std::this_thread::get_id());
}

}  // namespace velnara::platform

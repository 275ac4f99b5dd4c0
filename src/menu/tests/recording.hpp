// Test doubles shared by the menu tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "menu/menu_facility.hpp"

namespace qv::test {

class RecordingSink : public core::EventSink {
public:
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex);
        events.push_back(std::string(event) + " " + payload);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        auto out = std::move(events);
        events.clear();
        return out;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// The marks of the check items of the installed menu, by id.
inline std::string marks(menu::MenuFacility& m) {
    std::string out;
    for (const char* id :
         {"theme_system", "theme_light", "theme_dark", "lang_system", "lang_en", "lang_de", "quality_test"}) {
        auto f = menu::find_menu_item(m, id);
        bool on = f && m.is_checked(f.entry).value_or(false);
        if (on) out += std::string(out.empty() ? "" : " ") + id;
    }
    return out;
}

}  // namespace qv::test

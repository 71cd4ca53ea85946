// Handlers bound on the event bus for as long as their owner holds this
// object: each is unbound when it goes (or when it is reset), so no handler
// outlives the object it calls.
#pragma once

#include <wx/event.h>

#include <functional>
#include <utility>
#include <vector>

namespace bus {

class Subscription {
public:
    Subscription() = default;
    ~Subscription() { reset(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Binds `method` of `handler` for the id on `target`, until the reset.
    template <class Class, class Handler>
    void add(wxEvtHandler* target, int id, void (Class::*method)(wxThreadEvent&), Handler* handler) {
        target->Bind(wxEVT_THREAD, method, handler, id);
        unbinds.push_back([target, id, method, handler] { target->Unbind(wxEVT_THREAD, method, handler, id); });
    }

    // Unbinds every handler, the last bound first.
    void reset() {
        while (!unbinds.empty()) {
            std::function<void()> unbind = std::move(unbinds.back());
            unbinds.pop_back();
            unbind();
        }
    }
    bool empty() const { return unbinds.empty(); }

private:
    std::vector<std::function<void()>> unbinds;
};

}  // namespace bus

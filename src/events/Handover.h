// Owner of one object on its way to another thread inside an event, whatever
// its type (this floor need not know it): the receiver takes it out once;
// when nobody does (the event was dropped), it is destroyed with the last
// copy of the event. Copies share the object, as the bus copies payloads in
// and out of events; only the receiving thread takes it or looks at it.
#pragma once

#include <memory>
#include <utility>

class Handover {
public:
    Handover() = default;

    template <class T>
    static Handover of(std::unique_ptr<T> object) {
        Handover handover;
        if (object) handover.held = std::make_shared<Held<T>>(std::move(object));
        return handover;
    }

    // The object, which leaves every copy; null when there is none (never
    // given, already taken, or of another type).
    template <class T>
    std::unique_ptr<T> take() const {
        auto* typed = dynamic_cast<Held<T>*>(held.get());
        return typed ? std::move(typed->object) : nullptr;
    }

    // The object while it is still here, without taking it.
    template <class T>
    T* get() const {
        auto* typed = dynamic_cast<Held<T>*>(held.get());
        return typed ? typed->object.get() : nullptr;
    }

private:
    struct Holder {
        virtual ~Holder() = default;
    };
    template <class T>
    struct Held : Holder {
        explicit Held(std::unique_ptr<T> object) : object(std::move(object)) {}
        std::unique_ptr<T> object;
    };
    std::shared_ptr<Holder> held;
};

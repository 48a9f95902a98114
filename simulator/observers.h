#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace kavro::sim {

// An event that any number of owners listen to: each add() joins the list and none replaces
// another's handler. Not thread-safe: it lives on the thread that raises the event, as the
// card and its server do.
template <typename... Args> class Observers
{
public:
    using Handler = std::function<void(Args...)>;
    using Id = std::size_t;

    Id add(Handler handler)
    {
        m_handlers.emplace_back(++m_last, std::move(handler));
        return m_last;
    }

    // Joins ahead of those already there: an observer that must see the event before its owner
    // acts on it (a log that numbers frames before they are sent).
    Id addFirst(Handler handler)
    {
        m_handlers.emplace(m_handlers.begin(), ++m_last, std::move(handler));
        return m_last;
    }

    void remove(Id id)
    {
        m_handlers.erase(std::remove_if(m_handlers.begin(), m_handlers.end(),
                                        [id](const auto &h) { return h.first == id; }),
                         m_handlers.end());
    }

    bool empty() const { return m_handlers.empty(); }

    // A handler may add or remove handlers: those called are the ones joined before.
    void operator()(Args... args) const
    {
        const auto handlers = m_handlers;
        for (const auto &h : handlers)
            h.second(args...);
    }

private:
    std::vector<std::pair<Id, Handler>> m_handlers;
    Id m_last = 0;
};

} // namespace kavro::sim

#include "card.h"

#include <thread>

namespace kavro::cli {

Card::Card(const platform::BoardApi &api, std::string port, unsigned short comno)
    : api_(api), port_(std::move(port)), comno_(comno)
{
}

Card::~Card()
{
    close();
}

int Card::open()
{
    const int rc = api_.board_open(port_.c_str(), comno_);
    open_ = rc == 0;
    return rc;
}

bool Card::waitConnected(std::chrono::milliseconds within)
{
    const auto end = Clock::now() + within;
    while (!api_.board_isconnected(comno_)) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int Card::close()
{
    if (!open_)
        return 0;
    if (watching_)
        api_.board_setcallback(comno_, nullptr, nullptr);
    watching_ = false;
    open_ = false;
    return api_.board_close(comno_);
}

void Card::onChange(void *context, unsigned short, unsigned short group, unsigned int inputs,
                    unsigned int outputs, unsigned int inputsBefore, unsigned int outputsBefore,
                    unsigned char frame)
{
    auto *self = static_cast<Card *>(context);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->changes_.push_back(
            {Clock::now(), group, inputs, outputs, inputsBefore, outputsBefore, frame});
    }
    self->changed_.notify_all();
}

void Card::watch()
{
    if (watching_)
        return;
    watching_ = api_.board_setcallback(comno_, &Card::onChange, this) == 0;
}

bool Card::nextChange(Change &change, std::chrono::milliseconds within)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, within, [this] { return !changes_.empty(); }))
        return false;
    change = changes_.front();
    changes_.pop_front();
    return true;
}

bool Card::waitWords(unsigned group, std::chrono::milliseconds within,
                     const std::function<bool(std::uint32_t, std::uint32_t)> &pred)
{
    const auto end = Clock::now() + within;
    for (;;) {
        const std::uint32_t in = api_.read_inport(comno_, int(group));
        const std::uint32_t out = api_.read_outport(comno_, static_cast<unsigned short>(group));
        if (pred(in, out))
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace kavro::cli

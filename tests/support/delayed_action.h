#pragma once
// Runs an action on a thread of its own after a delay, unless cancelled first.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class DelayedAction {
public:
    DelayedAction(std::chrono::milliseconds delay, std::function<void()> action)
        : thread_([this, delay, action = std::move(action)] {
              std::unique_lock lock(mutex_);
              if (!wake_.wait_for(lock, delay, [this] { return cancelled_; })) {
                  action();
                  fired_ = true;
              }
          })
    {
    }
    ~DelayedAction() { cancel(); }
    DelayedAction(const DelayedAction&) = delete;
    DelayedAction& operator=(const DelayedAction&) = delete;

    /// Stops the wait, or waits for the action to end; true when it ran.
    bool cancel()
    {
        {
            const std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    bool fired_ = false;
    std::thread thread_;
};

#pragma once
// Starting a joinable thread without exceptions leaking into callers that
// treat "no thread" as an ordinary failure (the process is out of threads
// or memory).

#include "base/log.h"

#include <system_error>
#include <thread>
#include <utility>

// Starts `body` in `thread`; false (logged) when no thread could be made.
template <class Body>
bool start_thread(std::thread& thread, Body&& body)
{
    try {
        thread = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::system_error& e) {
        log_print(LL_ERROR, "%s, pthread_create failed, ret = %d\r\n", "sys_os_create_thread", e.code().value());
        return false;
    }
}

// Waits for `thread` to end unless it is the caller itself or not running.
inline void join_thread(std::thread& thread)
{
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    }
}

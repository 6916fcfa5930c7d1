#pragma once

#include <memory>

#include "web/event_loop.h"

namespace nuvesta::distributed::runtime::client {

// A running event-loop thread of that name; a thread that cannot start throws GenericClientException
// code 0 with the given text.
std::unique_ptr<web::EventLoopThread> StartLoopThread(const char* name, const char* failure);

// Quits the loop and joins its thread; on an event-loop thread (where a join could wait on the caller
// itself) the join moves to a detached helper thread.
void StopEventLoopThread(std::unique_ptr<web::EventLoopThread> thread);

}  // namespace nuvesta::distributed::runtime::client

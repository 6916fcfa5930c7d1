#include "client/loop_threads.h"

#include <system_error>
#include <thread>
#include <utility>

#include "client/generic_client_exception.h"

namespace nuvesta::distributed::runtime::client {

std::unique_ptr<web::EventLoopThread> StartLoopThread(const char* name, const char* failure) {
  auto thread = std::make_unique<web::EventLoopThread>(name);
  try {
    thread->Run();
  } catch (const std::system_error&) {
    throw GenericClientException(0, failure);
  }
  return thread;
}

void StopEventLoopThread(std::unique_ptr<web::EventLoopThread> thread) {
  if (!thread) {
    return;
  }
  thread->Quit();
  if (web::IsOnEventLoopThread()) {
    std::thread([doomed = std::move(thread)]() mutable { doomed.reset(); }).detach();
    return;
  }
  thread.reset();
}

}  // namespace nuvesta::distributed::runtime::client

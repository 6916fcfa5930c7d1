#include "vive_publisher/haptic_sink_subscription.h"

#include <iostream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "contracts/exceptions.h"
#include "publisher_infrastructure/console_output.h"

namespace nuvesta::distributed::vive_publisher {
namespace {

using example_openxr::HapticCommandValue;
using runtime::server::RuntimeSubscriptionHandle;
using runtime::server::StreamSubscriberDisconnect;

void WriteToStandardError(const std::string& line) {
  publisher_infrastructure::WriteConsoleText(std::cerr, line + "\n");
}

}  // namespace

HapticCommandValue DecodeHapticCommand(const contracts::StreamEnvelope& envelope,
                                       const contracts::StreamBinding<HapticCommandValue>& binding) {
  if (envelope.payloadType != binding.payloadType) {
    throw runtime::server::GenericServerException(runtime::server::ServerErrorCode::InvalidEnvelope,
                                                  "Stream payloadType does not match expected payloadType.");
  }
  if (envelope.payloadKind != contracts::StreamPayloadKind::Json) {
    throw std::invalid_argument("stream payload is not JSON");
  }
  return example_openxr::ParseHapticCommandValue(envelope.payload);
}

class HapticSinkSubscription::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(runtime::server::NuvestaServer& server, const contracts::SinkBinding& sink, CommandHandler handler,
       DiagnosticSink diagnostics)
      : server_(server),
        binding_(sink.streamName, sink.payloadType),
        sinkPath_(sink.path),
        handler_(std::move(handler)),
        diagnostics_(diagnostics ? std::move(diagnostics) : DiagnosticSink(WriteToStandardError)) {}

  void Subscribe() {
    const std::lock_guard<std::mutex> lock(mutex_);
    handle_ = SubscribeLocked();
  }

  void Close() {
    std::unique_ptr<RuntimeSubscriptionHandle> handle;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      handle = std::move(handle_);
    }
    // Outside the lock: the release joins the delivery thread.
    if (handle) {
      handle->Release();
    }
  }

 private:
  // Delivered on a thread of its own: applying a command waits for the tracking backend's lock, which a poll holds
  // while it reads the runtime (a camera frame among it), and a dropped command is reported on the console. Neither
  // may hold up the publisher of the command stream or its other readers.
  std::unique_ptr<RuntimeSubscriptionHandle> SubscribeLocked() {
    runtime::server::StreamSubscriptionOptions options;
    // Weak: a disconnect that races the end of the subscription finds nothing to renew.
    options.onDisconnect = [weakSelf = weak_from_this()](const StreamSubscriberDisconnect& disconnect) {
      if (const std::shared_ptr<Impl> self = weakSelf.lock()) {
        self->Renew(disconnect);
      }
    };
    return server_.SubscribeStream(
        binding_.streamName, [this](const contracts::StreamEnvelope& envelope) { Deliver(envelope); },
        std::move(options));
  }

  void Deliver(const contracts::StreamEnvelope& envelope) {
    try {
      handler_(DecodeHapticCommand(envelope, binding_));
    } catch (const std::exception& error) {
      Report("dropped-command", std::string("error=") + error.what());
    }
  }

  // The detail may quote a peer's text: control characters are escaped so that it stays one harmless line.
  void Report(const std::string& event, const std::string& detail) const {
    diagnostics_("[vive/haptics] " + event + " sink=" + sinkPath_ + " " +
                 publisher_infrastructure::EscapeControlCharacters(detail));
  }

  // Runs on the thread that overflowed the queue. The old subscription is released (and its delivery thread
  // joined) under the lock, so that Close never returns while an old handler may still run.
  void Renew(const StreamSubscriberDisconnect& disconnect) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      return;
    }
    Report("renewing-subscription",
           "reason=" + disconnect.reason + " droppedFrames=" + std::to_string(disconnect.droppedFrames));
    if (handle_) {
      handle_->Release();
      handle_.reset();
    }
    try {
      handle_ = SubscribeLocked();
    } catch (const std::exception& error) {
      Report("renewal-failed", std::string("error=") + error.what());
    }
  }

  runtime::server::NuvestaServer& server_;
  const contracts::StreamBinding<HapticCommandValue> binding_;
  const std::string sinkPath_;
  const CommandHandler handler_;
  const DiagnosticSink diagnostics_;
  std::mutex mutex_;
  bool closed_ = false;
  std::unique_ptr<RuntimeSubscriptionHandle> handle_;
};

HapticSinkSubscription::HapticSinkSubscription(runtime::server::NuvestaServer& server,
                                               const contracts::SinkBinding& sink, CommandHandler handler,
                                               DiagnosticSink diagnostics)
    : impl_(std::make_shared<Impl>(server, sink, std::move(handler), std::move(diagnostics))) {
  impl_->Subscribe();
}

HapticSinkSubscription::~HapticSinkSubscription() { Close(); }

void HapticSinkSubscription::Close() { impl_->Close(); }

}  // namespace nuvesta::distributed::vive_publisher

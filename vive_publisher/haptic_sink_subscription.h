#pragma once

#include <functional>
#include <memory>
#include <string>

#include "contracts/bindings.h"
#include "contracts/haptic_command.h"
#include "contracts/stream_envelope.h"
#include "server/nuvesta_server.h"

namespace nuvesta::distributed::vive_publisher {

// The command that a haptic sink's envelope carries. Throws GenericServerException InvalidEnvelope for another
// payload type, std::invalid_argument for a binary envelope and JsonConversionException for a bad payload.
example_openxr::HapticCommandValue DecodeHapticCommand(
    const contracts::StreamEnvelope& envelope,
    const contracts::StreamBinding<example_openxr::HapticCommandValue>& binding);

// Feeds the commands of one haptic sink's stream to a handler, for as long as the object lives.
//
// Commands come from any client, so a bad one is written to standard error and dropped: it never ends the
// subscription, and a later good command still arrives. A subscription that the server ends by itself (a
// burst of commands overflowing its queue) is made again at once.
class HapticSinkSubscription {
 public:
  using CommandHandler = std::function<void(const example_openxr::HapticCommandValue&)>;
  // Takes one diagnostic line, without its line feed.
  using DiagnosticSink = std::function<void(const std::string& line)>;

  // Subscribes the sink's stream on the server, which must outlive this object. The handler runs on the
  // server's delivery thread, one command at a time; it is never called once Close has returned. Dropped
  // commands and renewals are reported to the diagnostic sink, standard error unless given.
  HapticSinkSubscription(runtime::server::NuvestaServer& server, const contracts::SinkBinding& sink,
                         CommandHandler handler, DiagnosticSink diagnostics = {});
  ~HapticSinkSubscription();

  HapticSinkSubscription(const HapticSinkSubscription&) = delete;
  HapticSinkSubscription& operator=(const HapticSinkSubscription&) = delete;

  // Ends the subscription for good; waits for a command that is being handled.
  void Close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nuvesta::distributed::vive_publisher

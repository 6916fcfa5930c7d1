#pragma once

namespace nuvesta::distributed::vive_publisher {

// The whole of vive-publisher: reads the command line, resolves the target server, then runs a publishing
// session until a stop signal (or a smoke self-test). Returns the exit code: 0, or 1 after a failure.
int RunVivePublisherProgram(int argc, char** argv);

}  // namespace nuvesta::distributed::vive_publisher

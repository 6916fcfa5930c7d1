#pragma once

namespace nuvesta::distributed::dtrack_publisher {

// The whole of dtrack-publisher: reads the command line, settles the controller and the target server, then runs
// a publishing session until a stop signal. Returns the exit code: 0, or 1 after a failure.
int RunDTrackPublisherProgram(int argc, char** argv);

}  // namespace nuvesta::distributed::dtrack_publisher
